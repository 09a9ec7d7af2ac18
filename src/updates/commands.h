// The update commands: checking a channel and installing what it offered.
#pragma once

#include "commands/table.h"

namespace qv::updates {

void register_updates_commands(commands::CommandTable& table);

}  // namespace qv::updates
