// Clock readings and their text forms.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_ms();
// strftime on local or UTC time of a millisecond timestamp.
std::string format_local(std::int64_t ms, const char* format);
std::string format_utc(std::int64_t ms, const char* format);

}  // namespace qv
