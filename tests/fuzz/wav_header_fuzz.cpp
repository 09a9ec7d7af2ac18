// Fuzz target of the WAV header reader: any bytes give a header or an
// error, never a crash, and a header always has channels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/wav_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header =
      qv::audio::parse_wav_header(std::string_view(reinterpret_cast<const char*>(data), size));
  if (header && header->channels == 0) std::abort();
  return 0;
}
