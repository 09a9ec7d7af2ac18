// What an encoder hands back when it is finished.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::audio {

struct EncodedAudio {
  std::vector<std::uint8_t> bytes;
  // Samples per channel fed to the encoder.
  std::uint64_t sample_count = 0;
  bool mp3 = false;
};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? ~std::uint64_t{0} : s;
}

}  // namespace qv::audio
