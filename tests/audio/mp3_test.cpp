// MP3 through LAME: the error texts, the counts, and real decoders' view of
// our files.
#include "audio/mp3.h"

#include <gtest/gtest.h>

#include "audio_support.h"
#include "fakes/fake_audio_host.h"

namespace qv::audio {
namespace {

using test::TempDir;

// The return value of the fake LAME entry points below. Each test sets it before the call that
// should fail.
int injected_code = 0;
// Takes the place of the init_params entry and reports injected_code as LAME's status.
int fail_with_code(lame_global_struct*) {
  return injected_code;
}
int fail_encode(lame_global_struct*, const short*, const short*, int, unsigned char*, int) {
  return injected_code;
}
int fail_flush(lame_global_struct*, unsigned char*, int) {
  return injected_code;
}

// Puts the real entry points back after a test swapped one.
struct RestoreLame {
  // Runs on scope exit, so the real entry points come back even when an ASSERT leaves the test
  // early.
  ~RestoreLame() { lame_calls() = real_lame_calls(); }
};

std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> out;
  for (float x : test::sine(n, 440.0, 16000.0, 0.5f))
    out.push_back(static_cast<std::int16_t>(x * 32767));
  return out;
}

// Only listed codes have their own text. -1 gives the bare "error", and any other code, such as
// -99, falls back to "error code=N".
TEST(Mp3, CreationErrorsUseTheirTable) {
  RestoreLame restore;
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "error"},
      {-2, "error code=-2"},
      {-3, "error code=-3"},
      {-4, "error code=-4"},
      {-10, "alloc failure"},
      {-11, "bad bitrate"},
      {-12, "bad sample frequency"},
      {-13, "internal error"},
      {-99, "error code=-99"},
  };
  // The fake stays installed for the whole loop, and only injected_code changes between cases.
  lame_calls().init_params = fail_with_code;
  for (const auto& [code, text] : cases) {
    injected_code = code;
    auto e = init_mp3_encoder(16000, 1);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "mp3 error: " + text);
  }
}

// Encoding and flushing share one table that differs from creation's. Here -2 means "alloc
// failure", while -10, which creation names, falls back to the code form.
TEST(Mp3, EncodingAndFlushErrorsUseTheirTable) {
  RestoreLame restore;
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "output buffer is insufficient for encoder output"},
      {-2, "alloc failure"},
      {-3, "attempt to use uninitialized encoder"},
      {-4, "psycho acoustic problems"},
      {-10, "error code=-10"},
      {-12, "error code=-12"},
      {-7, "error code=-7"},
  };
  for (const auto& [code, text] : cases) {
    injected_code = code;
    // Resets the table each round, because the previous round left the flush fake installed and
    // init must run against the real library.
    lame_calls() = real_lame_calls();
    lame_calls().encode_buffer = fail_encode;
    auto e = init_mp3_encoder(16000, 1);
    ASSERT_TRUE(e.ok());
    auto r = encode_mp3_chunk(*e, tone(8192), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "mp3 error: " + text);

    // The second encoder is finished without any chunk, and its failure must carry the same text
    // as the encode failure.
    lame_calls().encode_flush = fail_flush;
    auto f = init_mp3_encoder(16000, 1);
    ASSERT_TRUE(f.ok());
    auto done = finish_mp3_encoder(std::move(*f));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "mp3 error: " + text);
  }
}

// With the real library, a rate of 0 fails at creation, and the bare "error" text identifies code
// -1.
TEST(Mp3, RealRefusalAtCreation) {
  auto e = init_mp3_encoder(0, 1);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "mp3 error: error");
}

TEST(Mp3, CountsSamplesPerChannel) {
  auto stereo = init_mp3_encoder(16000, 2);
  ASSERT_TRUE(stereo.ok());
  EXPECT_EQ(stereo->channels, 2);
  // Eight interleaved values over two channels count as four samples per channel.
  ASSERT_TRUE(encode_mp3_chunk(*stereo, std::vector<std::int16_t>(8, 100), true).ok());
  EXPECT_EQ(stereo->sample_count, 4u);
  // A channel count of 0 is raised to 1 rather than refused.
  auto clamped = init_mp3_encoder(16000, 0);
  ASSERT_TRUE(clamped.ok());
  EXPECT_EQ(clamped->channels, 1);
  // Finishing without input still succeeds, reports zero samples and marks the result as MP3.
  auto empty = finish_mp3_encoder(std::move(*clamped));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->sample_count, 0u);
  EXPECT_TRUE(empty->mp3);
}

TEST(Mp3, DecodersSeeA24kMonoStreamWithoutTagsAndTheWholeTone) {
  TempDir dir;
  auto e = init_mp3_encoder(16000, 1);
  ASSERT_TRUE(e.ok());
  // A one-second tone in the encoder thread's 8192-sample pieces.
  auto pcm = tone(16000);
  // The 16000 samples go in as a piece of 8192 and then one of 7808.
  for (std::size_t at = 0; at < pcm.size(); at += 8192) {
    auto piece = std::span<const std::int16_t>(pcm).subspan(
        at, std::min<std::size_t>(8192, pcm.size() - at));
    ASSERT_TRUE(encode_mp3_chunk(*e, piece, false).ok());
  }
  auto done = finish_mp3_encoder(std::move(*e));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->sample_count, 16000u);
  const auto& b = done->bytes;
  // More than 128 bytes are required so that the ID3v1 check below can index 128 bytes from the
  // end.
  ASSERT_GT(b.size(), 128u);
  auto path = dir / "tone.mp3";
  test::write_bytes(path, b);

  // Neither an ID3v2 header at the start nor an ID3v1 "TAG" block in the final 128 bytes may be
  // present.
  EXPECT_NE(std::string(b.begin(), b.begin() + 3), "ID3");
  EXPECT_NE(std::string(b.end() - 128, b.end() - 125), "TAG");
  const std::string text(b.begin(), b.end());
  // Neither may a Xing or Info frame, the names under which LAME writes its info header.
  EXPECT_EQ(text.find("Xing"), std::string::npos);
  EXPECT_EQ(text.find("Info"), std::string::npos);

  auto probe = test::run_tool({"ffprobe", "-v", "error", "-show_entries",
                               "stream=codec_name,sample_rate,channels,bit_rate:format_tags", "-of",
                               "default=nw=1", path.string()});
  ASSERT_TRUE(probe.success()) << probe.err;
  // ffprobe must report 16 kHz mono at 24000 bit/s, and no format tags at all.
  EXPECT_EQ(probe.out, "codec_name=mp3\nsample_rate=16000\nchannels=1\nbit_rate=24000\n");

  auto wav = dir / "tone.wav";
  auto dec = test::run_tool({"mpg123", "-q", "-w", wav.string(), path.string()});
  ASSERT_TRUE(dec.success()) << dec.err;
  auto decoded = read_wav_file(wav.string());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->rate, 16000u);
  // The tone lasts its whole second: nothing of its end stayed in the encoder.
  auto span = test::loud_span(decoded->samples, 0.25f);
  ASSERT_TRUE(span.found);
  EXPECT_GE(span.length(), 15900u);
  EXPECT_LE(span.length(), 16100u);
}

}  // namespace
}  // namespace qv::audio
