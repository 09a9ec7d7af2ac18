// Child processes: an argument vector, never a shell.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qv {

struct ProcessOutput {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
  // "exit status: N", or "signal: N".
  std::string status_text() const;
};

// Runs argv[0] (looked up on PATH) to completion, collecting both outputs.
// The process ignores SIGPIPE (set at start), so a child that closes its
// input early is not fatal.
// Fails only when the program cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const std::optional<std::string>& input = std::nullopt);

// Starts argv[0] (looked up on PATH) without waiting for it, for programs
// that may run as long as the user likes (a media player behind xdg-open):
// its standard streams are /dev/null, it gets its own session and default
// signal handling, and a background task reaps it. Fails only when the
// program cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Starts argv[0] as `spawn_detached` does and waits for it at most `limit`
// (openers such as xdg-open may run what they start in the foreground).
// None when it still runs then: the background task reaps it and hands its
// later exit status to `late_exit`. Fails only when it cannot be started.
Result<std::optional<ProcessOutput>> run_process_within(
    const std::vector<std::string>& argv, std::chrono::milliseconds limit,
    std::function<void(const ProcessOutput&)> late_exit = {});

// Sets a variable that tunes this process and the engine processes it
// starts, unless `keep_user_value` and the user set it. Programs started
// through this file do not inherit it: they get the user's value, or none,
// so that a browser or file manager opened for the user runs as it would
// without us.
void set_engine_env(const std::string& name, const std::string& value, bool keep_user_value);

}  // namespace qv
