// The bug-report commands: making a bundle and sending it.
#pragma once

#include "commands/table.h"

namespace qv::bug_report {

void register_bug_report_commands(commands::CommandTable& table);

}  // namespace qv::bug_report
