// Telemetry: when QUILLOVOX_TELEMETRY is on, one JSON line per notable event
// of a dictation or text action is appended to a local file. Nothing is sent
// anywhere, and no failure here ever fails the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "storage/storage_paths.h"

namespace qv::telemetry {

// The switch, read again at every use.
bool telemetry_enabled();
// The file, resolved once at start: QUILLOVOX_TELEMETRY_PATH (from
// `path_env`), else log_dir/quillovox-telemetry.jsonl, else the default state
// folder's file (from `env`), else /tmp/quillovox-telemetry.jsonl.
std::string telemetry_path(const std::optional<std::string>& log_dir, const storage::EnvLookup& env,
                           const storage::EnvLookup& path_env);
// One line: {"event":…,"fields":{…},"ts_ms":…} with sorted field keys.
std::string telemetry_line(const std::string& event, const json& fields, std::uint64_t ts_ms);
// Appends to the file at `path` (opened at the first line that finds it
// closed; it stays open after that).
void telemetry_record(const std::string& path, const std::string& event, json fields);
// Opens the file once at start when the switch is on (no line written).
void telemetry_open_at_start(const std::string& path);
// Closes the file (tests only).
void telemetry_reset_for_tests();

}  // namespace qv::telemetry
