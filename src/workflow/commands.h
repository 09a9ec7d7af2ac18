// The bodies of the recording-workflow commands.
#pragma once

#include "commands/table.h"

namespace qv::workflow {

void register_workflow_commands(commands::CommandTable& table);

}  // namespace qv::workflow
