// The command bodies of the platform facilities: context snapshots and the
// runtime identity.
#pragma once

#include "commands/table.h"

namespace qv::platform {

void register_platform_commands(commands::CommandTable& table);

}  // namespace qv::platform
