// The command bodies of every module, installed in the table. Only the
// composition root knows all the modules; each registers its own bodies.
#pragma once

#include "commands/table.h"

namespace qv::app {

// Registers every body built so far.
void register_all_commands(commands::CommandTable& table);
// The bodies owned by the application core (storage paths, key mode).
void register_core_commands(commands::CommandTable& table);

}  // namespace qv::app
