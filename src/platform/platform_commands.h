// The command bodies of desktop integration: injection, the frontmost
// window, context snapshots, identity and the recording state.
#pragma once

#include "commands/table.h"

namespace qv::platform {

void register_platform_commands(commands::CommandTable& table);

}  // namespace qv::platform
