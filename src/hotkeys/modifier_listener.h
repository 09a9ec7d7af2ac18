// The modifier double-tap listener: XInput2 raw key events on the root
// window, read on a thread of its own, fed into the double-tap state
// machine; a double tap whose modifier is in the double-tap map emits
// `hotkey_triggered` and calls the shared action callback.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "state/app.h"

namespace qv::hotkeys {

using ActionCallback = std::function<void(const std::string&)>;

// An X11 session (no WAYLAND_DISPLAY) whose display offers XInput2: the
// only place where keys of every client can be seen.
bool input_monitoring_granted();

// Hands the application handle to the listener's shared state.
void set_modifier_listener_app(state::App* app);
void set_modifier_action_callback(ActionCallback callback);
// Keeps only "shift" and "ctrl" with a non-blank action.
void apply_double_tap_profile_map(const std::map<std::string, std::string>& actions);
std::map<std::string, std::string> double_tap_map();

// Starts the listener thread when access is granted and none runs.
void start_modifier_listener();
bool modifier_listener_running();
// Wakes the thread through its wake-up descriptor and joins it.
void stop_modifier_listener();

// What a recognised double tap of `name` ("shift"/"ctrl") does.
void trigger_double_tap(const std::string& name);

// Clears the application handle, the map and the callback (tests).
void reset_modifier_listener_for_tests();

}  // namespace qv::hotkeys
