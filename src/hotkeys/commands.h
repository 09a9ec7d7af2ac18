#pragma once

#include "commands/table.h"

namespace qv::hotkeys {

// register_hotkey, unregister_hotkey, list_hotkeys, trigger_hotkey and the
// double-tap profile map.
void register_hotkey_commands(commands::CommandTable& table);

}  // namespace qv::hotkeys
