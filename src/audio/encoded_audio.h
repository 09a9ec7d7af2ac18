// What an encoder hands back when it is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::audio {

// Room set aside for a recording's encoded bytes when its encoder starts:
// ten minutes at the 24 kbit/s of both formats. Pages are only touched as
// they are written, and a dictation of ordinary length never has its output
// moved and copied while the user talks.
inline constexpr std::size_t kEncodedRoomBytes = 24000 / 8 * 600;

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
