// The process entry: prepares the environment, the storage paths, logging
// and telemetry, builds the context, runs the setup hook and hands the main
// thread to the shell's event loop.
#pragma once

#include "shell/shell.h"

namespace qv::app {

// Returns the process exit status.
int run(int argc, char** argv, const shell::ShellFactory& factory);

}  // namespace qv::app
