// The PulseAudio host (also serves PipeWire through its pulse server).
// Sources are listed by description with monitors left out; the server
// converts rate and channels, so any 1-2 channel stream of 1-384000 Hz in
// F32 or I16 can be opened. Every connection has a deadline and never
// spawns a server, so a missing server cannot hang the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_layer.h"

namespace qv::audio {

// A source as the server lists it.
struct PulseSource {
  std::string name;
  std::optional<std::string> description;
  bool monitor = false;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The default input: the server's default source unless that is a monitor
// (or absent), else the first source that is not a monitor; none without one.
std::optional<std::size_t> pick_default_source(const std::vector<PulseSource>& sources,
                                               const std::optional<std::string>& server_default);

// The device list comes from one long-lived connection that the server tells
// of every source added, changed or removed; a capture opens its own.
class PulseHost final : public Host {
 public:
  explicit PulseHost(std::chrono::milliseconds timeout = std::chrono::seconds(2))
      : timeout_(timeout) {}

  Result<std::vector<std::shared_ptr<Device>>> input_devices() override;
  std::shared_ptr<Device> default_input_device() override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace qv::audio
