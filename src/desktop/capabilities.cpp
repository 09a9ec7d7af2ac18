/*
 * Builds the capabilities answer from permission checks made at call time: key access, the
 * accessibility trust of the state's desktop or the system's, and the microphone status.
 */
#include "desktop/capabilities.h"

#include "hotkeys/modifier_listener.h"
#include "platform/desktop.h"
#include "platform/microphone_permission.h"

namespace qv::desktop {

bool accessibility_trusted(state::App& app) {
  auto st = app.state();
  if (st && st->desktop) return st->desktop->accessibility_trusted();
  return platform::is_accessibility_trusted();
}

bool input_monitoring_now() {
  if (!hotkeys::input_monitoring_granted()) return false;
  // Checking the permission also starts the modifier listener, but only when it is not already
  // running.
  if (!hotkeys::modifier_listener_running()) hotkeys::start_modifier_listener();
  return true;
}

PlatformCapabilities get_platform_capabilities(state::App& app) {
  PlatformCapabilities c;
  c.input_monitoring_permission_granted = input_monitoring_now();
  // Only where the listener can see the keys is a double tap offered.
  c.supports_modifier_double_tap = c.input_monitoring_permission_granted;
  c.accessibility_permission_granted = accessibility_trusted(app);
  const int status = platform::microphone_permission()->status();
  // The raw status is also passed on by name, so the interface can tell denied from not yet asked.
  c.microphone_permission_granted = status == platform::kMicrophoneAuthorized;
  c.microphone_permission_status = platform::microphone_status_name(status);
  return c;
}

}  // namespace qv::desktop
