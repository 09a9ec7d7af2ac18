// Telemetry: when QUILLOVOX_TELEMETRY is on, one JSON line per notable event
// of a dictation or text action is appended to a local file. Nothing is sent
// anywhere, and no failure here ever fails the caller.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace qv::telemetry {

// The switch, read again at every use.
bool telemetry_enabled();
// QUILLOVOX_TELEMETRY_PATH, else log_dir/quillovox-telemetry.jsonl, else the
// default state folder's file, else /tmp/quillovox-telemetry.jsonl.
std::string telemetry_path();
// One line: {"event":…,"fields":{…},"ts_ms":…} with sorted field keys.
std::string telemetry_line(const std::string& event, const json& fields, std::uint64_t ts_ms);
void telemetry_record(const std::string& event, json fields);
// Opens the file once at start when the switch is on (no line written).
void telemetry_open_at_start();
// Closes the file (tests only).
void telemetry_reset_for_tests();

}  // namespace qv::telemetry
