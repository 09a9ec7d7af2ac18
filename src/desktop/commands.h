// The command bodies of the desktop flows: text injection and the memory of
// the window that had the focus.
#pragma once

#include "commands/table.h"

namespace qv::desktop {

void register_desktop_commands(commands::CommandTable& table);

}  // namespace qv::desktop
