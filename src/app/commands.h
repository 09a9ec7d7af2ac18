// The commands of every module, registered in the table. Only the
// composition root knows all the modules; each registers its own commands.
#pragma once

#include "commands/table.h"

namespace qv::app {

// Registers every module's commands, as the start does. A name registered
// twice or a command without a body panics.
void register_all_commands(commands::CommandTable& table);
// The commands owned by the application core (storage paths, key mode).
void register_core_commands(commands::CommandTable& table);
// The application's commands with their modes, in the order the start
// registers them.
const std::vector<commands::CommandInfo>& command_names();

}  // namespace qv::app
