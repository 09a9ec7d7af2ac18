// Clock readings and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv {

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_ms();
// strftime on local or UTC time of a millisecond timestamp.
std::string format_local(std::int64_t ms, const char* format);
std::string format_utc(std::int64_t ms, const char* format);
// RFC 3339 in UTC with milliseconds, for example 2026-01-25T22:37:33.120Z.
std::string rfc3339_utc(std::int64_t ms);
// RFC 3339 in UTC with the offset written "+00:00" and fractional seconds of
// 3, 6 or 9 digits, only when not zero: 2026-01-25T22:37:33.120+00:00.
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t);

}  // namespace qv
