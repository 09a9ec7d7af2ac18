// The context of the focused application as the service reads it. This
// desktop does not inspect other applications: every inspection part is
// present and marked unavailable.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"

namespace qv::platform {

// RFC 3339 in UTC with "+00:00" and as many fraction digits (none, 3, 6 or
// 9) as the non-zero part needs.
std::string format_capture_time(std::chrono::system_clock::time_point when);

// {"available": false, "reason": "Windows only"}
ordered_json unavailable_part();

// `ContextSnapshot`: capturedAt, recordingMode, appVersion, then the five
// inspection parts.
ordered_json capture_context_snapshot(const std::optional<std::string>& recording_mode,
                                      const std::string& app_version);
// `DocumentScanSnapshot`.
ordered_json capture_document_scan();

}  // namespace qv::platform
