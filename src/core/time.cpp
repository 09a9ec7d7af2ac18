/*
 * Reads the wall clock in milliseconds and turns millisecond or nanosecond timestamps into
 * strftime text, in local time or UTC, and into RFC 3339 strings. seconds_of rounds down toward
 * negative infinity, and the fractional parts are shifted to be non-negative in the same way.
 * Together these keep a timestamp before the epoch on the correct second, with a positive
 * fraction.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace qv {

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 rather than wrapped
  // into a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {
std::string format_tm(const std::tm& tm, const char* format) {
  char buf[128];
  // strftime returns 0 when the text with its terminator does not fit in 128 bytes, so an
  // over-long result comes back as an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::time_t seconds_of(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  // Division truncates toward zero, so a negative remainder moves back one second: -1500 gives -1
  // and remainder -500, so s becomes -2.
  if (ms % 1000 < 0) --s;
  return static_cast<std::time_t>(s);
}
}  // namespace

std::string format_local(std::int64_t ms, const char* format) {
  std::time_t t = seconds_of(ms);
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_tm(tm, format);
}

std::string format_utc(std::int64_t ms, const char* format) {
  std::time_t t = seconds_of(ms);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, format);
}

std::string rfc3339_utc(std::int64_t ms) {
  std::int64_t frac = ms % 1000;
  // This pairs with seconds_of: -1500 ms formats second -2 with fraction 500, giving
  // 1969-12-31T23:59:58.500Z.
  if (frac < 0) frac += 1000;
  return fmt::format("{}.{:03}Z", format_utc(ms, "%Y-%m-%dT%H:%M:%S"), frac);
}

std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::string out = format_utc(secs * 1000, "%Y-%m-%dT%H:%M:%S");
  // Picks the shortest exact width: 120,000,000 ns gives ".120", 120,500,000 gives ".120500", and
  // 1 ns gives ".000000001". A zero fraction writes none.
  if (frac % 1'000'000 == 0 && frac != 0) {
    out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1000 == 0 && frac != 0) {
    out += fmt::format(".{:06}", frac / 1000);
  } else if (frac != 0) {
    out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

}  // namespace qv
