/*
 * Runs the encoder thread and the sample helpers it uses. encoder_thread_main takes chunks of up
 * to kEncoderChunk samples from the shared capture buffer and averages multi-channel frames to
 * mono with down_mix, which keeps any partial frame in a carry vector. It then resamples linearly,
 * keeping pending samples and a fractional position across chunks, meters the level, converts to
 * 16-bit and encodes, writing each mono sample twice when the encoder has two channels. The ready
 * sender is told once, before any sample is read. After a stop, the loop drains the buffer,
 * flushes the resampler and finishes the encoder.
 */
#include "audio/streaming_encoder.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/format_encoder.h"
#include "audio/speech_format.h"
#include "core/log.h"

namespace qv::audio {

namespace {

constexpr const char* kTarget = "app_lib::audio";
constexpr auto kBusySleep = std::chrono::milliseconds(2);
constexpr auto kIdleSleep = std::chrono::milliseconds(5);

// One interpolation pass over the pending input, then drop what was consumed.
void step(LinearResampler& r, std::vector<float>& out) {
  // position indexes into pending. Each output interpolates between pending[i] and pending[i+1],
  // so a pick needs one sample beyond it. Example with ratio 3 and 8 pending samples from position
  // 0: picks at 0, 3 and 6, then 9 fails 9+1<8.
  const std::size_t n = r.pending.size();
  while (r.position + 1.0 < static_cast<double>(n)) {
    const auto i = static_cast<std::size_t>(std::floor(r.position));
    const auto t = static_cast<float>(r.position - static_cast<double>(i));
    out.push_back(r.pending[i] + (r.pending[i + 1] - r.pending[i]) * t);
    r.position += r.ratio;
  }
  // Continuing the example, k = min(8, 9) = 8: every sample is dropped and position becomes 1,
  // which is index 9 of the old run. The cap at n keeps the erase inside the vector. When position
  // stays below n, the sample at floor(position) is kept for the next interpolation.
  const auto k = static_cast<std::size_t>(std::min(static_cast<double>(n), std::floor(r.position)));
  if (k > 0) {
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(k));
    // A step past the end keeps its overshoot, so the picks continue in the
    // next chunk where they left off.
    r.position = std::max(r.position - static_cast<double>(k), 0.0);
  }
}

// Marks the buffer closed when the thread ends, however it ends, so the
// capture stream stops filling it.
struct BufferCloser {
  std::shared_ptr<CaptureBuffer> buffer;
  ~BufferCloser() {
    if (!buffer) return;
    auto g = buffer->lock();
    g->closed = true;
    g->samples = {};
    g->head = 0;
  }
};

// The stop is sticky: once seen, later calls return true without looking again. The flag is
// checked before the channel, and any receive status other than Empty counts as a stop.
bool stop_requested(EncoderInputs& in, bool& requested) {
  if (requested) return true;
  if (in.stop_flag->load(std::memory_order_relaxed)) return requested = true;
  auto r = in.stop.try_recv();
  if (r.status != RecvStatus::Empty) requested = true;
  return requested;
}

}  // namespace

std::vector<float> resample_linear(LinearResampler& r, std::span<const float> samples) {
  if (samples.empty()) return {};
  // A ratio of 1 skips interpolation. Samples still pending are emitted first so the output keeps
  // its order, and position is left as it is.
  if (std::abs(r.ratio - 1.0) < std::numeric_limits<double>::epsilon()) {
    std::vector<float> out = std::move(r.pending);
    r.pending.clear();
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
  }
  r.pending.insert(r.pending.end(), samples.begin(), samples.end());
  std::vector<float> out;
  // Reserves roughly one output per ratio input samples, plus one for rounding.
  out.reserve(static_cast<std::size_t>(static_cast<double>(r.pending.size()) / r.ratio) + 1);
  step(r, out);
  return out;
}

std::vector<float> flush_resampler(LinearResampler& r) {
  std::vector<float> out;
  if (r.pending.empty()) return out;
  // step needs two samples to pick one, so a lone leftover sample is doubled. It is then emitted
  // once when position is 0.
  if (r.pending.size() == 1) r.pending.push_back(r.pending.front());
  step(r, out);
  // Clears what step left and resets position, so the next stream starts from nothing.
  r.pending.clear();
  r.position = 0.0;
  return out;
}

void accumulate_level(LevelMeter& m, std::span<const float> samples) {
  for (float x : samples) {
    float a = std::fabs(x);
    if (a > m.peak) m.peak = a;  // false for NaN, which leaves the peak alone
    // Squares are summed in double, so long recordings keep precision for the RMS at the end.
    m.sum_squares += static_cast<double>(x) * static_cast<double>(x);
  }
  m.count = saturating_add(m.count, samples.size());
}

std::vector<std::int16_t> f32_to_i16(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float x : samples) {
    // NaN becomes silence before std::clamp sees it.
    if (std::isnan(x)) {
      out.push_back(0);
      continue;
    }
    // Scales by 32767 and truncates toward zero: 0.5 gives 16383, and -1.0 gives -32767. The outer
    // clamp keeps the float inside int16 range before the cast.
    float v = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    out.push_back(static_cast<std::int16_t>(std::clamp(std::trunc(v), -32768.0f, 32767.0f)));
  }
  return out;
}

std::vector<float> duplicate_to_stereo(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size() * 2);
  // Interleaves each sample as left then right.
  for (float x : samples) {
    out.push_back(x);
    out.push_back(x);
  }
  return out;
}

std::vector<float> down_mix(std::vector<float>& carry, std::span<const float> chunk,
                            std::uint16_t channels) {
  // The chunk is appended first, so with zero channels or less than one frame everything waits in
  // carry.
  carry.insert(carry.end(), chunk.begin(), chunk.end());
  std::vector<float> out;
  const std::size_t c = channels;
  if (c == 0 || carry.size() < c) return out;
  // Example with 2 channels: 1 leftover plus 8192 new samples makes 8193, so 4096 frames are
  // averaged and 1 sample stays in carry. A frame of 0.2 and 0.4 gives 0.3.
  const std::size_t frames = carry.size() / c;
  out.reserve(frames);
  for (std::size_t j = 0; j < frames; ++j) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < c; ++k) sum += carry[j * c + k];
    out.push_back(sum / static_cast<float>(c));
  }
  carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(frames * c));
  return out;
}

namespace {

// The encoder of the stream's target format, with the log lines that say
// how the source is converted to it.
Result<FormatEncoder> create_stream_encoder(const EncoderInputs& in) {
  std::uint16_t encoder_channels = in.target_channels;
  if (in.mp3) {
    // MP3 is limited to 1 or 2 channels. The Opus path keeps target_channels and only warns.
    encoder_channels = std::clamp<std::uint16_t>(in.target_channels, 1, 2);
    if (encoder_channels != in.target_channels) {
      log::warn(kTarget, "MP3 encoder supports up to 2 channels; got {} ch", in.target_channels);
    }
  } else if (in.target_rate != kSpeechSampleRate || in.target_channels != kSpeechChannels) {
    log::warn(kTarget, "Opus encoder expected {}Hz mono; got {}Hz {}ch", kSpeechSampleRate,
              in.target_rate, in.target_channels);
  }
  // Compares against the encoder's real channel count, so a clamp to MP3 limits also shows up as a
  // conversion.
  if (in.source_rate != in.target_rate || in.source_channels != encoder_channels) {
    log::info(kTarget,
              "Streaming encode resample: source={}Hz channels={} -> target={}Hz channels={}",
              in.source_rate, in.source_channels, in.target_rate, encoder_channels);
  }
  auto created = FormatEncoder::create(in.mp3, in.target_rate, encoder_channels);
  if (!created) return created;
  if (in.mp3) {
    log::info(
        kTarget, "Audio encoder (mp3) started: source={}Hz {}ch -> target={}Hz {}ch (channels={})",
        in.source_rate, in.source_channels, in.target_rate, encoder_channels, in.target_channels);
  } else {
    log::info(kTarget, "Audio encoder (ogg) started: source={}Hz {}ch -> target={}Hz {}ch",
              in.source_rate, in.source_channels, in.target_rate, in.target_channels);
  }
  return created;
}

}  // namespace

Result<EncodedAudio> encoder_thread_main(EncoderInputs in) {
  // Constructed first, so the buffer is closed on every return below, including the error returns.
  BufferCloser closer{in.buffer};
  auto report = [&](std::optional<std::string> text) {
    if (in.ready) in.ready->send(std::move(text));
    // Resetting after the first send makes any later report do nothing.
    in.ready.reset();
  };

  const char* name = in.mp3 ? "mp3" : "ogg";
  auto created = create_stream_encoder(in);
  if (!created) {
    report(created.error());
    return std::move(created).take_error();
  }
  FormatEncoder encoder = std::move(*created);
  report(std::nullopt);

  LinearResampler resampler;
  // Example: 48000 Hz source to 16000 Hz target gives 3.0, so every third input sample is picked.
  resampler.ratio = static_cast<double>(in.source_rate) / static_cast<double>(in.target_rate);
  std::vector<float> carry;
  LevelMeter meter;
  const bool stereo_out = encoder.channels() == 2;

  // Meter, widen to the encoder's channels, convert and encode.
  auto feed = [&](std::span<const float> mono) -> Result<void> {
    accumulate_level(meter, mono);
    if (stereo_out) return encoder.encode(f32_to_i16(duplicate_to_stereo(mono)));
    return encoder.encode(f32_to_i16(mono));
  };

  bool requested = false;
  while (true) {
    // The stop is read before the chunk is taken. Samples already buffered when the stop arrives
    // are still encoded, because the loop exits only on an empty chunk.
    const bool stopping = stop_requested(in, requested);
    std::vector<float> chunk;
    {
      // try_lock does not wait on the lock. When it fails, the loop sleeps kBusySleep and retries.
      auto guard = in.buffer->try_lock();
      if (!guard || guard->poisoned()) {
        // A poisoned buffer will never give samples again: finish with what
        // was encoded rather than keep the stop waiting.
        if (guard && stopping) break;
        // Releases the guard before sleeping, so the lock is not held during the sleep.
        guard.reset();
        std::this_thread::sleep_for(kBusySleep);
        continue;
      }
      chunk = (*guard)->take_front(kEncoderChunk);
    }
    if (chunk.empty()) {
      if (stopping) break;
      std::this_thread::sleep_for(kIdleSleep);
      continue;
    }
    std::vector<float> mono;
    std::span<const float> mono_view = chunk;
    if (in.source_channels >= 2) {
      mono = down_mix(carry, chunk, in.source_channels);
      // Skips the pass when the chunk did not complete a frame.
      if (mono.empty()) continue;
      mono_view = mono;
    }
    auto resampled = resample_linear(resampler, mono_view);
    // The resampler may hold back everything until it has enough samples for a pick.
    if (resampled.empty()) continue;
    // An encode failure ends the thread with that error, and the encoded data is discarded.
    if (auto r = feed(resampled); !r) return std::move(r).take_error();
  }

  // Emits the samples the resampler still held.
  if (auto tail = flush_resampler(resampler); !tail.empty()) {
    if (auto r = feed(tail); !r) return std::move(r).take_error();
  }
  auto finished = std::move(encoder).finish();
  if (!finished) return std::move(finished).take_error();
  const double rms =
      meter.count == 0 ? 0.0 : std::sqrt(meter.sum_squares / static_cast<double>(meter.count));
  log::info(kTarget, "Audio encoder ({}) finalized: bytes={} samples={} rms={:.6f} peak={:.6f}",
            name, finished->bytes.size(), finished->sample_count, static_cast<float>(rms),
            meter.peak);
  return finished;
}

}  // namespace qv::audio
