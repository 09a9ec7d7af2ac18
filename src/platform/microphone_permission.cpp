/*
 * Gives access to the microphone permission object of the process through a replaceable slot, and
 * maps numeric statuses to names.
 */
#include "platform/microphone_permission.h"

#include "core/replaceable.h"

namespace qv::platform {

namespace {

Replaceable<MicrophonePermission>& permission_slot() {
  // The function-local static is built once, on first use, with a factory for the system
  // permission. The language makes that initialisation safe against concurrent first calls.
  static Replaceable<MicrophonePermission> slot(
      [] { return std::make_shared<SystemMicrophonePermission>(); });
  return slot;
}

}  // namespace

// Any value outside 0 to 3, negative ones included, is "unknown".
const char* microphone_status_name(int status) {
  switch (status) {
    case 0:
      return "not_determined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorized";
    default:
      return "unknown";
  }
}

std::shared_ptr<MicrophonePermission> microphone_permission() {
  return permission_slot().get();
}

void set_microphone_permission(std::shared_ptr<MicrophonePermission> permission) {
  permission_slot().set(std::move(permission));
}

}  // namespace qv::platform
