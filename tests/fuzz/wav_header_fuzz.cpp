// The WAV header reader: any bytes give a header or an error, never a crash;
// a header always has channels, and never counts more frames than there are
// bytes of data present (a frame takes at least one byte).
#include "audio/wav_header.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = qv::audio::parse_wav_header(qv::fuzz::text(data, size));
  if (!header) return 0;
  qv::fuzz::check(header->channels != 0, "a header without channels");
  qv::fuzz::check(header->samples / header->channels <= size, "more frames than bytes");
  return 0;
}
