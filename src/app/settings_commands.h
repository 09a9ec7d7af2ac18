// The settings commands: each getter answers the reader of its setting,
// defaults included; each setter writes its keys, saves the store at once and
// answers the values now in force.
#pragma once

#include "commands/table.h"

namespace qv::app {

void register_settings_commands(commands::CommandTable& table);

}  // namespace qv::app
