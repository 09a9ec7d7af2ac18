/*
 * Turns SpeechMike errors into text, holds the manager's guarded device slot and forwards record
 * LED requests to the device in the slot at the time of the call.
 */
#include "speechmike/speechmike.h"

#include "core/log.h"

namespace qv::speechmike {

namespace {
constexpr const char* kTarget = "app_lib::speechmike";
}

// A kind value outside the listed cases also falls out of the switch and reads "device
// unavailable".
std::string SpeechMikeError::text() const {
  switch (kind) {
    case SpeechMikeErrorKind::ReadFailed:
      return "device read failed: " + detail;
    case SpeechMikeErrorKind::LedFailed:
      return "led update failed: " + detail;
    case SpeechMikeErrorKind::DeviceUnavailable:
      break;
  }
  return "device unavailable";
}

std::shared_ptr<SpeechMikeDevice> SpeechMikeManager::device() {
  // A failed holder cannot leave a shared pointer half-written.
  return *device_.lock();
}

void SpeechMikeManager::set_device(std::shared_ptr<SpeechMikeDevice> device) {
  *device_.lock() = std::move(device);
}

Result<void> set_record_led(SpeechMikeManager& manager, bool on) {
  // Holding a shared copy keeps the device alive for the LED call even if the slot is emptied
  // meanwhile.
  auto device = manager.device();
  if (!device) {
    log::debug(kTarget, "SpeechMike LED request ignored (no device)");
    return Ok();
  }
  log::debug(kTarget, "SpeechMike LED request: {}", on);
  return device->set_led(on);
}

}  // namespace qv::speechmike
