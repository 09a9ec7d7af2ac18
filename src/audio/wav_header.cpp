/*
 * Reads the header of a RIFF WAVE file through a read-at-offset callback. read_wav_header checks
 * the 12-byte RIFF/WAVE preamble, then walks chunk headers from offset 12. It keeps the last "fmt
 * " chunk decoded and stops at the first "data" chunk, whose size gives the sample count. The walk
 * is bounded by kMaxChunks and by the file size. parse_wav_header wraps a byte view as such a
 * callback.
 */
#include "audio/wav_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qv::audio {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// A file whose data chunk hides behind more chunks than this is not one a
// recorder wrote; the general reader may still make sense of it.
constexpr int kMaxChunks = 4096;

// Assembles values byte by byte, so the little-endian file order holds on any host.
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Loops because a read may return fewer bytes than asked. Zero or a negative count fails the whole
// read.
bool read_exact(const ReadAt& read, std::uint64_t offset, unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    long got = read(offset + done, out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

struct Format {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

Result<Format> read_format(const ReadAt& read, std::uint64_t offset, std::uint32_t size) {
  if (size < 16) return Err("WAV format chunk too short");
  unsigned char f[40] = {0};
  // Reads the 40-byte extensible layout only when the chunk is that long; otherwise only the 16
  // base bytes are read and the rest stay zero.
  std::size_t want = size >= 40 ? 40 : 16;
  if (!read_exact(read, offset, f, want)) return Err("WAV format chunk truncated");
  std::uint16_t tag = le16(f);
  // The extensible form names its real format in the sub-format's first bytes.
  if (tag == kFormatExtensible && want == 40 && le16(f + 16) >= 22) tag = le16(f + 24);
  if (tag != kFormatPcm && tag != kFormatFloat) {
    return Err(fmt::format("unsupported WAV format {:#06x}", tag));
  }
  Format fm;
  fm.channels = le16(f + 2);
  fm.rate = le32(f + 4);
  fm.block_align = le16(f + 12);
  fm.bits = le16(f + 14);
  return fm;
}

}  // namespace

Result<WavHeader> read_wav_header(const ReadAt& read, std::uint64_t file_size) {
  unsigned char riff[12];
  if (file_size < 12 || !read_exact(read, 0, riff, 12)) return Err("not a WAV file");
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return Err("not a WAV file");
  }
  std::optional<Format> format;
  std::uint64_t offset = 12;
  // Checks offset <= file_size before subtracting so the unsigned difference cannot wrap. Each
  // chunk needs 8 header bytes to be read.
  for (int i = 0; i < kMaxChunks && offset <= file_size && file_size - offset >= 8; ++i) {
    unsigned char head[8];
    if (!read_exact(read, offset, head, 8)) break;
    const std::uint32_t size = le32(head + 4);
    const std::uint64_t body = offset + 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      auto f = read_format(read, body, size);
      if (!f) return std::move(f).take_error();
      format = *f;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!format) return Err("WAV data before its format");
      if (format->channels == 0) return Err("WAV header without channels");
      // Rounds bits up to whole bytes: 24-bit stereo gives 3 * 2 = 6. A bit depth of 0 falls back
      // to block_align.
      std::uint32_t frame_bytes = format->channels * ((format->bits + 7u) / 8u);
      if (frame_bytes == 0) frame_bytes = format->block_align;
      if (frame_bytes == 0) return Err("WAV header without a sample size");
      const std::uint64_t present = file_size - body;
      // Example: a 1000-byte file with its data body at 44 has 956 bytes present. A size of 0, or
      // one above 956, counts 956.
      const std::uint64_t bytes = size == 0 || size > present ? present : size;
      WavHeader h;
      h.sample_rate = format->rate;
      h.channels = format->channels;
      // Continuing: 956 / 6 = 159 whole frames, times 2 channels gives 318 samples. A partial
      // frame is dropped.
      h.samples = bytes / frame_bytes * format->channels;
      return h;
    }
    // Chunks are padded to an even size.
    offset = body + size + (size & 1u);
  }
  return Err("WAV file without data");
}

Result<WavHeader> parse_wav_header(std::string_view bytes) {
  return read_wav_header(
      [bytes](std::uint64_t offset, void* buffer, std::size_t n) -> long {
        // Past the end the callback reports 0, which makes read_exact fail.
        if (offset >= bytes.size()) return 0;
        std::size_t count = std::min<std::size_t>(n, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, count);
        return static_cast<long>(count);
      },
      bytes.size());
}

}  // namespace qv::audio
