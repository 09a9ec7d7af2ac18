// Times of the history: instants stored as UTC text, shown in local time,
// and the local calendar days the listing filters by.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::history {

// A UTC instant: seconds since the Unix epoch plus nanoseconds.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static UtcInstant from_ms(std::int64_t ms);
  static UtcInstant now();
  std::int64_t to_ms() const;
  auto operator<=>(const UtcInstant&) const = default;
};

struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};

// "%Y-%m-%d %H:%M:%S" in UTC: the form of every time column.
std::string format_utc_timestamp(UtcInstant t);
// RFC 3339 in UTC with the offset written "+00:00" and as many fraction
// digits as the instant needs (none, 3, 6 or 9).
std::string format_rfc3339(UtcInstant t);
// The same instant in the local time zone; none when no instant is given.
std::optional<std::string> format_local_timestamp(std::optional<UtcInstant> t);

// Blank gives none; the trimmed text is read as RFC 3339 (with its own
// offset), else as "%Y-%m-%d %H:%M:%S" or the same with a fraction, both UTC.
std::optional<UtcInstant> parse_history_timestamp(const std::optional<std::string>& text);

// A trimmed "%Y-%m-%d" text as a calendar date.
std::optional<CivilDate> parse_filter_date(std::string_view text);
// The following calendar day, none past the last representable one.
std::optional<CivilDate> next_day(CivilDate date);
// The UTC instant at which `date` begins in the local time zone: the first
// of 00:00, 01:00, 02:00, 03:00 that exists locally (its earlier instant when
// ambiguous), else 00:00 of the date taken as UTC.
UtcInstant local_day_start(CivilDate date);

// Seconds since the epoch that the calendar can show (years -262143 to 262142).
bool representable_seconds(std::int64_t seconds);

}  // namespace qv::history
