#pragma once

#include "commands/table.h"

namespace qv::speechmike {

// The SpeechMike commands: status, LED, mock presses, action and profile
// maps.
void register_speechmike_commands(commands::CommandTable& table);

}  // namespace qv::speechmike
