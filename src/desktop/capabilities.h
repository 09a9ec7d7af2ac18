// What this desktop offers the interface, with the permission states read
// live on every call (the pages poll them while the user grants access).
#pragma once

#include <string>
#include <vector>

#include "state/app.h"

namespace qv::desktop {

struct PlatformCapabilities {
  static constexpr const char* kName = "PlatformCapabilities";
  std::string platform = "linux";
  std::string api_key_storage_mode = "keychain";
  bool supports_global_hotkeys = true;
  // False where the modifier listener cannot run (Wayland, no XInput).
  bool supports_modifier_double_tap = false;
  bool supports_text_injection = true;
  bool supports_speechmike = true;
  std::vector<std::string> supported_double_tap_keys = {"ctrl", "shift"};
  // Linux asks for none of these permissions.
  bool requires_accessibility_permission = false;
  bool requires_input_monitoring_permission = false;
  bool requires_microphone_permission = false;
  bool accessibility_permission_granted = false;
  bool input_monitoring_permission_granted = false;
  bool microphone_permission_granted = false;
  std::string microphone_permission_status;
  template <class V>
  void visit(V& v) {
    v.field("platform", platform);
    v.field("api_key_storage_mode", api_key_storage_mode);
    v.field("supports_global_hotkeys", supports_global_hotkeys);
    v.field("supports_modifier_double_tap", supports_modifier_double_tap);
    v.field("supports_text_injection", supports_text_injection);
    v.field("supports_speechmike", supports_speechmike);
    v.field("supported_double_tap_keys", supported_double_tap_keys);
    v.field("requires_accessibility_permission", requires_accessibility_permission);
    v.field("requires_input_monitoring_permission", requires_input_monitoring_permission);
    v.field("requires_microphone_permission", requires_microphone_permission);
    v.field("accessibility_permission_granted", accessibility_permission_granted);
    v.field("input_monitoring_permission_granted", input_monitoring_permission_granted);
    v.field("microphone_permission_granted", microphone_permission_granted);
    v.field("microphone_permission_status", microphone_permission_status);
  }
};

// The trust test of the state's desktop (the system's when none is set).
bool accessibility_trusted(state::App& app);

// Whether keys of every client can be seen; when they can, the modifier
// listener is started (once).
bool input_monitoring_now();

// Starts the modifier listener first when input monitoring is granted.
PlatformCapabilities get_platform_capabilities(state::App& app);

}  // namespace qv::desktop
