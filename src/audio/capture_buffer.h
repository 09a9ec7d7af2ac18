// The shared buffer between the capture stream's data callback (which
// appends) and the encoder thread (which takes chunks from the front).
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "core/guarded.h"

namespace qv::audio {

struct CaptureSamples {
  // Interleaved as the device delivers them; the live samples start at head.
  std::vector<float> samples;
  std::size_t head = 0;
  // Set when the encoder thread has ended: nobody will read any more.
  bool closed = false;

  std::size_t size() const { return samples.size() - head; }

  void append(std::span<const float> block) {
    samples.insert(samples.end(), block.begin(), block.end());
  }

  // Removes and returns up to `max` samples from the front.
  std::vector<float> take_front(std::size_t max) {
    const std::size_t n = std::min(max, size());
    auto first = samples.begin() + static_cast<std::ptrdiff_t>(head);
    std::vector<float> out(first, first + static_cast<std::ptrdiff_t>(n));
    head += n;
    // Compact now and then, so taking from the front stays cheap.
    if (head == samples.size()) {
      samples.clear();
      head = 0;
    } else if (head >= 65536 && head * 2 >= samples.size()) {
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    return out;
  }
};

using CaptureBuffer = Guarded<CaptureSamples>;

}  // namespace qv::audio
