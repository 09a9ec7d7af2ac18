/*
 * Builds the JSON snapshots that describe the focused application, with capture times in UTC. On
 * this desktop no other application is inspected, so each inspection part comes from
 * `unavailable_part` and only the time, recording mode and app version carry real values.
 */
#include "platform/context_capture.h"

#include <fmt/format.h>

#include <ctime>

namespace qv::platform {

std::string format_capture_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring to whole seconds keeps the remainder non-negative even for times before the epoch, so
  // the fraction digits are always a valid positive count.
  auto secs = floor<seconds>(when);
  auto nanos = duration_cast<nanoseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string fraction;
  // The shortest exact width is chosen: 500000000 ns is divisible by 1e6 and gives ".500", 123000
  // ns gives ".000123", and 7 ns gives ".000000007".
  if (nanos == 0) {
    fraction = "";
  } else if (nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  // The offset is always written as "+00:00", not "Z", because the time was broken down with
  // gmtime_r.
  return std::string(base) + fraction + "+00:00";
}

ordered_json unavailable_part() {
  ordered_json j;
  j["available"] = false;
  j["reason"] = "Windows only";
  return j;
}

ordered_json capture_context_snapshot(const std::optional<std::string>& recording_mode,
                                      const std::string& app_version) {
  ordered_json j;
  j["capturedAt"] = format_capture_time(std::chrono::system_clock::now());
  // An absent mode is written as JSON null, so the key is always present.
  j["recordingMode"] = recording_mode ? ordered_json(*recording_mode) : ordered_json(nullptr);
  j["appVersion"] = app_version;
  // The five parts are inserted in this order after the three header keys, and ordered_json keeps
  // that order in the output.
  for (const char* part :
       {"foregroundWindow", "focusedControl", "keyboard", "uiAutomation", "inspection"}) {
    j[part] = unavailable_part();
  }
  return j;
}

ordered_json capture_document_scan() {
  ordered_json j;
  j["capturedAt"] = format_capture_time(std::chrono::system_clock::now());
  j["foregroundWindow"] = unavailable_part();
  j["focusedControl"] = unavailable_part();
  j["available"] = false;
  j["source"] = nullptr;
  j["charCount"] = std::uint64_t{0};
  j["truncated"] = false;
  j["text"] = nullptr;
  j["reason"] = "Windows only";
  return j;
}

}  // namespace qv::platform
