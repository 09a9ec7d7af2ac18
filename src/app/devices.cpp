/*
 * Connects the hotkey modifier listener to the application. The double tap gets the SpeechMike
 * part's trigger callback and the profile map read from the settings store. At exit, the modifier
 * listener stops before the SpeechMike manager's listener.
 */
#include "app/devices.h"

#include "hotkeys/modifier_listener.h"
#include "settings/profile_maps.h"
#include "speechmike/manager.h"

namespace qv::app {

void start_modifier_listener_for(state::App& app) {
  hotkeys::set_modifier_listener_app(&app);
  hotkeys::start_modifier_listener();
}

void install_double_tap(state::App& app) {
  auto st = app.state();
  // Without a SpeechMike part or callback, the callback is left as it was; the map is still
  // applied, read from a null store when none opens.
  if (st && st->speechmike && st->speechmike->trigger_callback) {
    hotkeys::set_modifier_action_callback(st->speechmike->trigger_callback);
  }
  auto store = app.store();
  hotkeys::apply_double_tap_profile_map(settings::profile_map_to_actions(
      settings::read_double_tap_profile_map(store ? store->get() : nullptr)));
}

void stop_device_listeners(state::App& app) {
  hotkeys::stop_modifier_listener();
  auto st = app.state();
  if (st && st->speechmike && st->speechmike->manager) st->speechmike->manager->stop_listener();
}

}  // namespace qv::app
