// The process entry: prepares the environment, the storage paths, logging
// and telemetry, builds the context, runs the setup hook and hands the main
// thread to the shell's event loop.
#pragma once

namespace qv::app {

enum class ShellKind { Desktop, Headless };

// Returns the process exit status.
int run(int argc, char** argv, ShellKind kind);

}  // namespace qv::app
