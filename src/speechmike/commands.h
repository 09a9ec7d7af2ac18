#pragma once

#include "commands/table.h"

namespace qv::speechmike {

// The dictation-device and hotkey commands: SpeechMike status, LED, mock
// presses, action and profile maps, and the hotkey commands.
void register_devices_commands(commands::CommandTable& table);

}  // namespace qv::speechmike
