// The encoder thread's signal path: sample conversion, down-mix, resampling,
// metering, 16-bit conversion, the buffer, and the thread itself.
#include "audio/streaming_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include "audio/capture.h"

namespace qv::audio {
namespace {

// Each value equals its index in the whole stream when `from` is where the previous piece ended,
// so a resampler's output names the input positions it picked.
std::vector<float> ramp(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

// Feeds a ramp in chunks of the given sizes, then flushes.
std::vector<float> resample_in_chunks(double ratio, const std::vector<std::size_t>& chunks) {
  LinearResampler r;
  r.ratio = ratio;
  std::vector<float> out;
  std::size_t next = 0;
  for (std::size_t n : chunks) {
    // Each chunk continues the ramp where the last one stopped, so the joined input is one
    // unbroken 0, 1, 2, ... sequence however it is split.
    auto part = resample_linear(r, ramp(next, n));
    out.insert(out.end(), part.begin(), part.end());
    next += n;
  }
  // The flush appends what the resampler still holds pending after the last chunk, so the result
  // covers the whole stream.
  auto tail = flush_resampler(r);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(SampleConversion, FormatsBecomeFloatsAndAreCounted) {
  struct Case {
    SampleFormat format;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  auto bytes_of = [](const auto& values) {
    std::vector<std::uint8_t> b(values.size() * sizeof(values[0]));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
  };
  // The expected values trace the scalings. I16 divides by 32767, so -32768 lands just below -1.
  // U16 maps x to x / 65535 * 2 - 1, so 0 gives -1 and 65535 gives 1. F32 passes through
  // unclamped, 2.0 included.
  const std::vector<Case> cases = {
      {SampleFormat::I16,
       bytes_of(std::vector<std::int16_t>{-32768, 0, 32767}),
       {-32768.0f / 32767.0f, 0.0f, 1.0f}},
      {SampleFormat::U16,
       bytes_of(std::vector<std::uint16_t>{0, 32768, 65535}),
       {-1.0f, 32768.0f / 65535.0f * 2.0f - 1.0f, 1.0f}},
      {SampleFormat::F32, bytes_of(std::vector<float>{-0.25f, 0.5f, 2.0f}), {-0.25f, 0.5f, 2.0f}},
  };
  for (const auto& c : cases) {
    CaptureBuffer buffer;
    std::atomic<std::uint64_t> seen{0};
    // The third field is a count of samples, not of bytes.
    InputData data{c.format, c.bytes.data(), c.expected.size()};
    push_captured_samples(data, buffer, seen);
    // Pushing the same block twice checks that samples append after earlier ones and that the seen
    // counter accumulates rather than resets.
    push_captured_samples(data, buffer, seen);
    EXPECT_EQ(seen.load(), 2 * c.expected.size()) << sample_format_name(c.format);
    auto g = buffer.lock();
    ASSERT_EQ(g->size(), 2 * c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(g->samples[i], c.expected[i]) << sample_format_name(c.format) << " #" << i;
    }
  }
}

TEST(SampleConversion, PoisonedOrClosedBufferDropsTheBlockButCountsIt) {
  std::vector<float> block{0.1f, 0.2f};
  InputData data{SampleFormat::F32, block.data(), block.size()};
  std::atomic<std::uint64_t> seen{0};
  CaptureBuffer poisoned;
  poisoned.poison();
  push_captured_samples(data, poisoned, seen);
  EXPECT_EQ(poisoned.lock()->size(), 0u);
  CaptureBuffer closed;
  closed.lock()->closed = true;
  push_captured_samples(data, closed, seen);
  EXPECT_EQ(closed.lock()->size(), 0u);
  // Both dropped blocks still count: two samples each into the shared counter gives 4.
  EXPECT_EQ(seen.load(), 4u);
}

TEST(DownMix, AveragesWholeFramesAndCarriesTheRest) {
  std::vector<float> carry;
  // Three channels, ten samples: three frames, one sample waits.
  auto first = down_mix(carry, std::vector<float>{0, 3, 6, 1, 1, 1, -3, 0, 0, 9}, 3);
  // Frames (0,3,6), (1,1,1) and (-3,0,0) average to 3, 1 and -1, and the tenth sample, 9, stays in
  // carry for the next call.
  EXPECT_EQ(first, (std::vector<float>{3.0f, 1.0f, -1.0f}));
  EXPECT_EQ(carry, std::vector<float>{9});
  // Too little for a frame: nothing yet.
  EXPECT_TRUE(down_mix(carry, std::vector<float>{3}, 3).empty());
  // Carry [9, 3] plus the three new samples makes five. Frame (9, 3, 0) averages to 4, and 0.5,
  // 0.5 wait.
  EXPECT_EQ(down_mix(carry, std::vector<float>{0, 0.5f, 0.5f}, 3), (std::vector<float>{4.0f}));
  EXPECT_EQ(carry, (std::vector<float>{0.5f, 0.5f}));
}

TEST(Resampler, PicksContinueAcrossChunks) {
  // 48 kHz to 16 kHz: every third sample, wherever the chunks split, also
  // when a step overshoots the end of a chunk.
  auto out = resample_in_chunks(3.0, {7, 5, 11, 9, 4, 1, 30});
  ASSERT_FALSE(out.empty());
  // A ramp value equals its input index, so output i must be the input at position 3i.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 3.0f * i) << i;
  EXPECT_EQ(out.size(), 23u);  // 0, 3, ..., 66 of 67 samples
}

TEST(Resampler, ChunkingDoesNotChangeTheOutput) {
  // The pieces sum to 985 samples, and their uneven sizes put chunk borders at many different
  // phases of the step.
  const std::vector<std::size_t> split = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377};
  const std::size_t total = std::accumulate(split.begin(), split.end(), std::size_t{0});
  // Ratios below 1 upsample, and the non-integer ones leave fractional positions at chunk borders;
  // each is compared against a single-chunk run of the same input.
  for (double ratio : {3.0, 2.75625, 1.5, 0.5, 44100.0 / 48000.0}) {
    auto whole = resample_in_chunks(ratio, {total});
    auto chunked = resample_in_chunks(ratio, split);
    ASSERT_EQ(whole.size(), chunked.size()) << ratio;
    for (std::size_t i = 0; i < whole.size(); ++i)
      ASSERT_FLOAT_EQ(whole[i], chunked[i]) << ratio << " #" << i;
  }
}

TEST(Resampler, IdentityPassesSamplesThroughAndKeepsNothing) {
  // The ratio is left at its default, which these checks show acts one-to-one.
  LinearResampler r;
  auto out = resample_linear(r, std::vector<float>{0.5f, -0.25f, 1.0f});
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.25f, 1.0f}));
  EXPECT_TRUE(r.pending.empty());
  EXPECT_TRUE(flush_resampler(r).empty());
}

TEST(Resampler, InterpolatesAtFractionalPositions) {
  LinearResampler r;
  r.ratio = 0.5;
  // Step 0.5 reads positions 0, 0.5, 1 and 1.5. These give 0, the midpoint 0.5, 1, and the
  // midpoint of 1 and 3, which is 2.
  EXPECT_EQ(resample_linear(r, std::vector<float>{0.0f, 1.0f, 3.0f}),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f}));
  // The next position, 2, falls on the last sample, which is held pending for the next chunk
  // rather than emitted.
  EXPECT_EQ(r.pending, std::vector<float>{3.0f});
}

TEST(Resampler, FlushReachesALastLonePendingSample) {
  struct Case {
    double ratio;
    std::size_t fed;
    std::vector<float> flushed;
  };
  const std::vector<Case> cases = {
      {3.0, 7, {6.0f}},        // pending [6]: emitted once
      {0.5, 2, {1.0f, 1.0f}},  // pending [1] at position 0: emitted twice
      {3.0, 6, {}},            // every sample consumed: nothing pending
  };
  // In the third case, ratio 3 over six samples picks 0 and 3; the next pick, 6, lies past index
  // 5, so nothing waits.
  for (const auto& c : cases) {
    LinearResampler r;
    r.ratio = c.ratio;
    (void)resample_linear(r, ramp(0, c.fed));
    EXPECT_EQ(flush_resampler(r), c.flushed) << c.ratio << " " << c.fed;
    EXPECT_TRUE(r.pending.empty());
    // The flush also resets the position, leaving the resampler as if new.
    EXPECT_EQ(r.position, 0.0);
  }
}

TEST(Conversion, FloatToI16TruncatesAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values are scaled by 32767 and truncated toward zero. So 0.99999 gives 32766.67, kept as
  // 32766, and ±0.5 gives ±16383.5, kept as ±16383. The clamp is symmetric at ±32767, and NaN
  // becomes 0.
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767},   {1.0f, 32767},   {0.99999f, 32766}, {0.5f, 16383}, {0.0f, 0},
      {-0.5f, -16383}, {-1.0f, -32767}, {-7.0f, -32767},   {nan, 0},
  };
  for (auto [x, want] : cases) {
    EXPECT_EQ(f32_to_i16(std::vector<float>{x}), std::vector<std::int16_t>{want}) << x;
  }
  // Stereo duplication repeats each mono sample into both channels of a frame.
  EXPECT_EQ(duplicate_to_stereo(std::vector<float>{1, 2}), (std::vector<float>{1, 1, 2, 2}));
}

TEST(Level, MeasuresPeakAndEnergyIgnoringNanForThePeak) {
  LevelMeter m;
  accumulate_level(m, std::vector<float>{0.5f, -0.75f});
  // NaN raises the count to 3 but is skipped for the peak, which stays at the largest magnitude,
  // 0.75.
  accumulate_level(m, std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(m.count, 3u);
  EXPECT_FLOAT_EQ(m.peak, 0.75f);
  LevelMeter full;
  // Two below the maximum plus three samples would wrap to 1; the count saturates at the maximum
  // instead.
  full.count = std::numeric_limits<std::uint64_t>::max() - 1;
  accumulate_level(full, std::vector<float>{0.1f, 0.1f, 0.1f});
  EXPECT_EQ(full.count, std::numeric_limits<std::uint64_t>::max());
}

TEST(CaptureSamples, TakesChunksInOrderWhileCompacting) {
  CaptureSamples b;
  b.append(ramp(0, 20000));
  std::vector<std::size_t> sizes;
  float expected = 0;
  for (auto chunk = b.take_front(kEncoderChunk); !chunk.empty();
       chunk = b.take_front(kEncoderChunk)) {
    sizes.push_back(chunk.size());
    for (float x : chunk) ASSERT_EQ(x, expected++);
  }
  // 20000 samples at 8192 per chunk give two full chunks and a remainder of 20000 - 16384 = 3616.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));

  // Appends between takes survive the compaction of the front.
  float next_in = 0, next_out = 0;
  // Each round appends 5000 and takes 8192 or 3000. A take returns fewer when less is held, as in
  // round 0, so the front is consumed while new samples land behind it.
  for (int round = 0; round < 200; ++round) {
    b.append(ramp(static_cast<std::size_t>(next_in), 5000));
    next_in += 5000;
    for (float x : b.take_front(round % 3 == 0 ? 8192 : 3000)) ASSERT_EQ(x, next_out++);
  }
  // Taking the maximum size drains all that remains; next_out reaching next_in proves no sample
  // was lost or repeated.
  for (float x : b.take_front(std::numeric_limits<std::size_t>::max())) ASSERT_EQ(x, next_out++);
  EXPECT_EQ(next_out, next_in);
}

// Keeps the buffer alongside the result so a test can inspect it after the thread body returns.
struct ThreadRun {
  Result<EncodedAudio> result;
  std::shared_ptr<CaptureBuffer> buffer;
};

// Runs the encoder thread body on a buffer that already holds `samples`,
// with the stop already requested.
ThreadRun run_encoder(bool mp3, std::uint32_t source_rate, std::uint16_t source_channels,
                      std::uint32_t target_rate, std::uint16_t target_channels,
                      const std::vector<float>& samples) {
  auto buffer = std::make_shared<CaptureBuffer>();
  buffer->lock()->append(samples);
  // stop_tx lives until the function returns, so the channel is still open during the call, and
  // only the stop flag ends the run.
  auto [stop_tx, stop_rx] = make_channel<Unit>();
  EncoderInputs in;
  in.stop = std::move(stop_rx);
  in.buffer = buffer;
  // The stop is requested before the body starts, so it must drain the preloaded samples and then
  // finish.
  in.stop_flag = std::make_shared<std::atomic<bool>>(true);
  in.source_rate = source_rate;
  in.source_channels = source_channels;
  in.target_rate = target_rate;
  in.target_channels = target_channels;
  in.mp3 = mp3;
  return ThreadRun{encoder_thread_main(std::move(in)), buffer};
}

TEST(EncoderThread, DrainsEverythingBeforeFinishing) {
  struct Case {
    bool mp3;
    std::uint32_t source_rate;
    std::uint16_t source_channels;
    std::uint16_t target_channels;
    std::size_t samples;
    std::uint64_t expected_count;
  };
  const std::vector<Case> cases = {
      {true, 16000, 1, 1, 20000, 20000},
      {false, 16000, 1, 1, 20000, 20000},
      // 48 kHz stereo: 24000 frames, one in three kept.
      {true, 48000, 2, 1, 48000, 8000},
      // Two target channels: every sample is written to both.
      {false, 16000, 1, 2, 16000, 16000},
  };
  for (const auto& c : cases) {
    auto run = run_encoder(c.mp3, c.source_rate, c.source_channels, 16000, c.target_channels,
                           std::vector<float>(c.samples, 0.25f));
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    // sample_count counts frames per channel. The two-channel case reports 16000 for 16000 mono
    // inputs, not 32000, and the stereo 48 kHz case halves to frames before the one-in-three pick.
    EXPECT_EQ(run.result->sample_count, c.expected_count) << c.mp3 << " " << c.source_rate;
    EXPECT_EQ(run.result->mp3, c.mp3);
    EXPECT_FALSE(run.result->bytes.empty());
    // The thread has ended: its buffer takes nothing more.
    EXPECT_TRUE(run.buffer->lock()->closed);
  }
}

TEST(EncoderThread, ReportsAnEncoderThatCannotBeCreated) {
  auto buffer = std::make_shared<CaptureBuffer>();
  auto [ready_tx, ready_rx] = make_channel<std::optional<std::string>>();
  EncoderInputs in;
  in.buffer = buffer;
  in.stop_flag = std::make_shared<std::atomic<bool>>(false);
  // With mp3 false an opus encoder is made, and it refuses 44100; no stop channel is given.
  in.source_rate = 44100;
  in.target_rate = 44100;
  in.mp3 = false;
  // The ready channel receives the creation error too, so a caller waiting on readiness learns of
  // the failure.
  in.ready.emplace(std::move(ready_tx));
  auto r = encoder_thread_main(std::move(in));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "opus error: Invalid Sample Rate: 44100");
  auto msg = ready_rx.try_recv();
  ASSERT_EQ(msg.status, RecvStatus::Message);
  EXPECT_EQ(*msg.value, std::optional<std::string>("opus error: Invalid Sample Rate: 44100"));
  // Even on failure the buffer is closed, so later pushes into it are dropped.
  EXPECT_TRUE(buffer->lock()->closed);
}

TEST(EncoderThread, AClosedStopChannelFinishesTheRecording) {
  auto buffer = std::make_shared<CaptureBuffer>();
  auto [stop_tx, stop_rx] = make_channel<Unit>();
  EncoderInputs in;
  in.stop = std::move(stop_rx);
  in.buffer = buffer;
  // The flag stays false, so closing the channel is the only way this run can end.
  in.stop_flag = std::make_shared<std::atomic<bool>>(false);
  in.source_rate = in.target_rate = 16000;
  std::uint64_t count = 0;
  std::string error;
  std::thread t([&] {
    auto r = encoder_thread_main(std::move(in));
    if (r.ok())
      count = r->sample_count;
    else
      error = r.error();
  });
  buffer->lock()->append(std::vector<float>(1600, 0.1f));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Closing the sender with no message sent is treated as a stop: the thread finishes and returns
  // a result, not an error.
  stop_tx.close();
  t.join();
  EXPECT_EQ(error, "");
  // All 1600 samples appended before the close were encoded.
  EXPECT_EQ(count, 1600u);
}

}  // namespace
}  // namespace qv::audio
