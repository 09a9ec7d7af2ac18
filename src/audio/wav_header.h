// The header of a RIFF WAVE file: enough to tell its length without a
// decoder. Only PCM and floating-point data are read; anything else is left
// to the general container reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace qv::audio {

struct WavHeader {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Samples of all channels together (frames times channels).
  std::uint64_t samples = 0;
};

// Reads up to `n` bytes at an offset: the count read, 0 at the end, or
// negative on a failure.
using ReadAt = std::function<long(std::uint64_t offset, void* buffer, std::size_t n)>;

// Walks the chunks of a file of `file_size` bytes up to its "data" chunk.
// A data size of 0 or one past the end of the file (what streaming writers
// leave there) counts the bytes actually present. A sample rate of 0 is
// returned as it is; the caller decides what it means.
Result<WavHeader> read_wav_header(const ReadAt& read, std::uint64_t file_size);
// The same over bytes in memory.
Result<WavHeader> parse_wav_header(std::string_view bytes);

}  // namespace qv::audio
