// The hotkey map: combinations and the action each stands for, kept in the
// application state and the store key "hotkeys". Nothing is registered with
// the desktop.
#pragma once

#include <map>
#include <string>

#include "core/result.h"
#include "state/app.h"

namespace qv::hotkeys {

using HotkeyMap = std::map<std::string, std::string>;

// Writes the whole map under "hotkeys" and saves the store.
Result<void> persist_hotkeys(state::App& app, const HotkeyMap& map);

}  // namespace qv::hotkeys
