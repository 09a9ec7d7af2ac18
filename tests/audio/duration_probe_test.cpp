// The duration probe: the WAV header reader on crafted headers, and the
// probe on files made by sox and ffmpeg, checked against ffprobe.
#include "audio/duration_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>

#include "audio/wav_header.h"
#include "core/process.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// Encodes the low `bytes` bytes of v in little-endian order, the byte order of RIFF fields. For
// example, le(16, 4) gives "\x10\0\0\0". Bits above the requested width are dropped.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Builds a RIFF chunk whose size field is `declared` rather than the body length, so cases can
// state sizes that are zero, too short or too large. An odd body gets the pad byte RIFF requires,
// and the declared size does not count that byte.
std::string chunk(const std::string& id, const std::string& body, std::uint32_t declared) {
  std::string out = id + le(declared, 4) + body;
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

// Lays out the 16-byte fmt body in field order: format tag, channels, rate, byte rate, block
// align, bits per sample.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits) {
  // Block align is channels times whole bytes per sample, with partial bytes rounded up. For
  // example, 2 channels of 16 bits give 4, so the byte rate at 48000 Hz is 192000.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(std::uint64_t{rate} * align, 4) +
         le(align, 2) + le(bits, 2);
}

std::string extensible_body(std::uint16_t sub_format, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits) {
  // Extends the 16-byte base (tag 0xFFFE) with an extension size of 22, the valid bits, a channel
  // mask of 3 and a 16-byte sub-format. Its first two bytes carry sub_format and the other 14 are
  // filler, which makes the 40 bytes the cases declare.
  return fmt_body(0xFFFE, channels, rate, bits) + le(22, 2) + le(bits, 2) + le(3, 4) +
         le(sub_format, 2) + std::string(14, '\x01');
}

std::string riff(const std::string& chunks) {
  // The RIFF size counts the "WAVE" tag plus every chunk after it, hence the added 4.
  return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks;
}

// Each case expects the rate and the sample count summed over channels, which is data bytes
// divided by bytes per sample. For example, 16 bytes of 16-bit stereo give 8.
TEST(WavHeader, ReadsTheCasesRecordersWrite) {
  const std::string pcm = chunk("fmt ", fmt_body(1, 2, 48000, 16), 16);
  const std::string data16(16, '\x10');  // 4 stereo frames of 16 bits
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t rate;
    std::uint64_t samples;
  };
  // A declared data size of 0 or 0xFFFFFFFF falls back to the 16 bytes present, while a declared 8
  // is honoured and yields 4. The padded "abc" chunk shifts fmt by 4 bytes, not 3. Twelve bytes of
  // 32-bit mono float give 3. A rate of 0 is handed back rather than refused, with 5 one-byte
  // samples.
  const Case cases[] = {
      {"plain PCM", riff(pcm + chunk("data", data16, 16)), 48000, 8},
      {"data size left at 0", riff(pcm + chunk("data", data16, 0)), 48000, 8},
      {"data size 0xFFFFFFFF", riff(pcm + chunk("data", data16, 0xFFFFFFFF)), 48000, 8},
      {"declared size shorter than present", riff(pcm + chunk("data", data16, 8)), 48000, 4},
      {"odd chunk padded before fmt",
       riff(chunk("LIST", "abc", 3) + pcm + chunk("data", data16, 16)), 48000, 8},
      {"extensible float",
       riff(chunk("fmt ", extensible_body(3, 1, 8000, 32), 40) +
            chunk("data", std::string(12, '\0'), 12)),
       8000, 3},
      {"rate 0 handed back",
       riff(chunk("fmt ", fmt_body(1, 1, 0, 8), 16) + chunk("data", std::string(5, '\0'), 5)), 0,
       5},
  };
  for (const auto& c : cases) {
    auto h = audio::parse_wav_header(c.bytes);
    // ASSERT ends the loop at the first unparsed case, because h must not be dereferenced after a
    // failure.
    ASSERT_TRUE(h) << c.what << ": " << h.error();
    EXPECT_EQ(h->sample_rate, c.rate) << c.what;
    EXPECT_EQ(h->samples, c.samples) << c.what;
  }
}

// Each input lacks something a duration needs: the RIFF/WAVE tags, a measurable format, channels,
// sample width, fmt before data, a complete fmt, or a data chunk. The last case instead declares a
// chunk that runs past the end of the buffer.
TEST(WavHeader, RefusesWhatItCannotMeasure) {
  const std::string data = chunk("data", std::string(8, '\0'), 8);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not RIFF", "RIFX" + le(4, 4) + "WAVE"},
      {"MP3 inside WAV", riff(chunk("fmt ", fmt_body(0x55, 1, 8000, 0), 16) + data)},
      {"extensible of another format",
       riff(chunk("fmt ", extensible_body(0x55, 1, 8000, 16), 40) + data)},
      {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 16), 16) + data)},
      {"no sample size", riff(chunk("fmt ", fmt_body(1, 1, 8000, 0), 16) + data)},
      {"data before fmt", riff(data + chunk("fmt ", fmt_body(1, 1, 8000, 16), 16))},
      {"fmt too short", riff(chunk("fmt ", "abcd", 4) + data)},
      {"fmt cut off", riff(chunk("fmt ", "", 16))},
      {"no data", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16), 16))},
      {"chunk size past the end", riff(chunk("junk", "", 0xFFFFFFF0) + data)},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(audio::parse_wav_header(bytes)) << what;
  }
}

// An ASSERT inside a void helper only returns from the helper. Callers therefore wrap it in
// ASSERT_NO_FATAL_FAILURE so that a failed tool run also stops the test.
void run_ok(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  ASSERT_TRUE(r && r->success()) << argv[0] << " failed: " << (r ? r->err : r.error());
}

double ffprobe_duration(const std::filesystem::path& file) {
  auto r = run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                        "csv=p=0", file.string()});
  // Returns -1 when ffprobe fails, so the EXPECT_NEAR comparison fails instead of anything
  // throwing. With csv=p=0 the output is the bare number, and stod stops at the trailing newline.
  if (!r || !r->success()) return -1;
  return std::stod(r->out);
}

// sox with -n writes silence of the trimmed length, so the header alone fixes each duration and
// exact equality is expected. For example, 8000 Hz × 1200.5 s = 9,604,000 one-byte samples, which
// divide back to exactly 1200.5.
TEST(DurationProbe, WavFromTheHeaderExactly) {
  TempDir dir;
  const auto limit = dir / "limit.wav", over = dir / "over.wav", stereo = dir / "stereo.wav";
  ASSERT_NO_FATAL_FAILURE(run_ok(
      {"sox", "-n", "-r", "8000", "-b", "8", "-c", "1", limit.string(), "trim", "0", "1200"}));
  ASSERT_NO_FATAL_FAILURE(run_ok(
      {"sox", "-n", "-r", "8000", "-b", "8", "-c", "1", over.string(), "trim", "0", "1200.5"}));
  ASSERT_NO_FATAL_FAILURE(run_ok(
      {"sox", "-n", "-r", "48000", "-b", "16", "-c", "2", stereo.string(), "trim", "0", "90"}));
  EXPECT_EQ(audio::probe_audio_duration(limit.string()).value_or(-1), 1200.0);
  EXPECT_EQ(audio::probe_audio_duration(over.string()).value_or(-1), 1200.5);
  // For the stereo file, 90 s of 16-bit stereo at 48000 Hz is 17,280,000 data bytes. Divided by
  // 4-byte frames and by the rate, this must come to exactly 90.
  EXPECT_EQ(audio::probe_audio_duration(stereo.string()).value_or(-1), 90.0);
}

// Every container is made from the same 7.3-second lavfi sine. Because the probe works per format,
// it is compared with ffprobe within 0.1 s rather than exactly.
TEST(DurationProbe, ContainersAgreeWithFfprobe) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> codec;
  };
  const Case cases[] = {
      {"a.flac", {"-c:a", "flac"}},
      {"a.ogg", {"-c:a", "libvorbis"}},
      {"a.opus", {"-c:a", "libopus"}},
      {"a.webm", {"-c:a", "libopus"}},
      {"a.mka", {"-c:a", "flac"}},
      // Extensions count in any case.
      {"b.WAV", {"-c:a", "pcm_s16le"}},
  };
  for (const auto& c : cases) {
    const auto file = dir / c.name;
    std::vector<std::string> argv = {
        "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=7.3"};
    // The codec arguments go after the input and before the output path, so they apply to the
    // output file.
    argv.insert(argv.end(), c.codec.begin(), c.codec.end());
    argv.push_back(file.string());
    ASSERT_NO_FATAL_FAILURE(run_ok(argv));
    auto probed = audio::probe_audio_duration(file.string());
    ASSERT_TRUE(probed) << c.name << ": " << probed.error();
    EXPECT_NEAR(*probed, ffprobe_duration(file), 0.1) << c.name;
  }
}

TEST(DurationProbe, WebmWithoutDurationIsScanned) {
  TempDir dir;
  const auto file = dir / "live.webm";
  // Written to a pipe, the muxer cannot go back to record a duration.
  auto r = run_process(
      {"sh", "-c",
       "ffmpeg -v error -f lavfi -i sine=duration=5.5 -c:a libopus -f webm - > " + file.string()});
  // No ASSERT_NO_FATAL_FAILURE here because run_ok is not used. The shell's exit status stands for
  // ffmpeg's.
  ASSERT_TRUE(r && r->success());
  auto probed = audio::probe_audio_duration(file.string());
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_NEAR(*probed, 5.5, 0.1);
}

// The MP3 is a valid file the probe declines by design, and the .ogg has the right extension but
// only filler bytes. The FIFO and the directory must be turned away by file type, with an exact
// message.
TEST(DurationProbe, RefusesWhatItMustNotRead) {
  TempDir dir;
  const auto mp3 = dir / "a.mp3", fifo = dir / "pipe.wav", junk = dir / "junk.ogg";
  ASSERT_NO_FATAL_FAILURE(
      run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=2", mp3.string()}));
  // Opening a named pipe for reading blocks until a writer appears, so the probe has to reject it
  // before any read for this test to finish.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(junk, std::string(4096, 'x'));
  EXPECT_FALSE(audio::probe_audio_duration(mp3.string()));  // not measured, by design
  EXPECT_FALSE(audio::probe_audio_duration(junk.string()));
  EXPECT_EQ(audio::probe_audio_duration(fifo.string()).error(), "not a regular file");
  EXPECT_EQ(audio::probe_audio_duration(dir.str()).error(), "not a regular file");
  // A missing file keeps the operating-system text and its errno, 2 being ENOENT.
  EXPECT_EQ(audio::probe_audio_duration((dir / "missing.wav").string()).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::test
