/*
 * Stores the map as one JSON object under "hotkeys", replacing the whole value, then saves. A
 * store that can't be opened gives its own error.
 */
#include "hotkeys/hotkey_map.h"

#include "settings/keys.h"

namespace qv::hotkeys {

Result<void> persist_hotkeys(state::App& app, const HotkeyMap& map) {
  auto store = app.store();
  if (!store) return std::move(store).take_error();
  json object = json::object();
  for (const auto& [combination, action] : map) object[combination] = action;
  (*store)->set(settings::keys::kHotkeys, std::move(object));
  return (*store)->save();
}

}  // namespace qv::hotkeys
