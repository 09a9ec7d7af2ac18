#include "core/time.h"

#include <chrono>
#include <ctime>

namespace qv {

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {
std::string format_tm(const std::tm& tm, const char* format) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::time_t seconds_of(std::int64_t ms) {
  std::int64_t s = ms / 1000;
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

}  // namespace qv
