// The process entry: prepares the environment, the storage paths, logging
// and telemetry, builds the context, runs the setup hook and hands the main
// thread to the shell's event loop.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "shell/shell.h"
#include "state/app_context.h"
#include "storage/storage_paths.h"

namespace qv::app {

enum class ShellKind { Desktop, Headless };

// What a program's `main` chooses: its shell and the interface files it
// embeds (none for the headless program).
struct ShellFactory {
  ShellKind kind = ShellKind::Headless;
  std::span<const state::EmbeddedFile> assets;
  // The first thing the start builds: the shell. Returns null when
  // another running instance took over this launch (the process then ends
  // with status 0); an error stops the start.
  std::function<Result<std::unique_ptr<shell::Host>>(const storage::RuntimeStoragePaths&)> make;
};

// Returns the process exit status.
int run(int argc, char** argv, const ShellFactory& factory);

}  // namespace qv::app
