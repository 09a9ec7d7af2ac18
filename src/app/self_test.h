// Self-test mode: with QUILLOVOX_SELF_TEST on, the client runs one recording
// cycle through the same workflow operations as the triggers, writes a
// one-line result file and exits with status 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/app.h"

namespace qv::app {

inline constexpr const char* kSelfTestDefaultOut = "/tmp/quillovox-selftest.txt";

// QUILLOVOX_SELF_TEST_RECORD_MS: trimmed, an unsigned decimal integer ("+"
// allowed); 800 otherwise.
std::uint64_t self_test_record_ms(const std::optional<std::string>& value);
// QUILLOVOX_SELF_TEST_MODE: "dual" (trimmed, any case) selects the dual
// workflow; anything else voice.
bool self_test_dual_mode(const std::optional<std::string>& value);

// Runs the cycle, writes "start_error:…", "stop_error:…" or "ok:…" to the
// result file (default /tmp/quillovox-selftest.txt) and asks for exit 0.
void self_test_task(state::App& app, const std::optional<std::string>& out_path);
// Starts it as a task (the setup hook's last step).
void start_self_test(state::App& app, std::optional<std::string> out_path);

}  // namespace qv::app
