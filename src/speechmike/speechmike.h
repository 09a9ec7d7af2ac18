// The dictation microphone as the rest of the core sees it: the device
// interface, the manager's device slot and the record LED request. The HID
// device, the mock device and the listener build on this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"

namespace qv::speechmike {

enum class SpeechMikeErrorKind { DeviceUnavailable, ReadFailed, LedFailed };

struct SpeechMikeError {
  SpeechMikeErrorKind kind = SpeechMikeErrorKind::DeviceUnavailable;
  std::string detail;
  // "device unavailable", "device read failed: {}", "led update failed: {}".
  std::string text() const;
};

class SpeechMikeDevice {
 public:
  virtual ~SpeechMikeDevice() = default;
  // One input report, or none.
  virtual std::optional<std::vector<std::uint8_t>> read_report() = 0;
  // The error is a `SpeechMikeError` text.
  virtual Result<void> set_led(bool on) = 0;
  virtual bool is_connected() = 0;
};

class SpeechMikeManager {
 public:
  // The device in the slot, or null.
  std::shared_ptr<SpeechMikeDevice> device();
  void set_device(std::shared_ptr<SpeechMikeDevice> device);

 private:
  Guarded<std::shared_ptr<SpeechMikeDevice>> device_;
};

// Switches the record LED; without a device the request is logged and
// succeeds.
Result<void> set_record_led(SpeechMikeManager& manager, bool on);

}  // namespace qv::speechmike
