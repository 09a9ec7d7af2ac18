/*
 * Converts between UtcInstant and the text forms the history uses: RFC 3339 and naive "YYYY-MM-DD
 * hh:mm:ss" parsing, UTC and local formatting through gmtime_r and localtime_r, and the
 * calendar-day helpers behind the date filter. Parsing runs read_date_time into a Fields value,
 * then to_instant checks it and turns it into seconds with days_from_civil minus the offset. Local
 * wall times are mapped back to instants by probing localtime_r offsets around them. The
 * kMinYear/kMaxYear bounds limit the dates the parsers turn into instants and the seconds
 * representable_seconds accepts.
 */
#include "history/timestamps.h"

#include <fmt/format.h>

#include <ctime>
#include <initializer_list>

#include "core/text.h"
#include "core/time.h"

namespace qv::history {

namespace {

// The year range checked by valid_date, and so by to_instant and parse_filter_date, and the span
// representable_seconds accepts.
constexpr int kMinYear = -262143;
constexpr int kMaxYear = 262142;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Moves January and February to the end of the previous year so the leap day falls last. Trace
  // for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives
  // 0.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 first turns truncating division into floor division for negative years, e.g.
  // y=-1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months counted from March as 0; (153*mp+2)/5 yields the days before each month, e.g. mp=10
  // (January) gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) {
  // Holds for negative years too, since a multiple gives remainder 0 whatever its sign.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Expects m in 1..12; valid_date checks the month range first and the && skips this call
  // otherwise.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
  return y >= kMinYear && y <= kMaxYear && m >= 1 && m <= 12 && d >= 1 &&
         d <= days_in_month(y, static_cast<unsigned>(m));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Truncation is corrected downward when the signs differ and there is a remainder:
  // floor_div(-1500, 1000) is -2, not -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Fields {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

bool valid_time(const Fields& f) {
  // Second 60 is refused, so a leap-second time does not parse.
  return f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 &&
         f.second <= 59;
}

// The offset is subtracted: 12:00 at +02:00 (7200) becomes 10:00 UTC.
std::optional<UtcInstant> to_instant(const Fields& f, std::int64_t offset_seconds) {
  if (!valid_date(f.year, f.month, f.day) || !valid_time(f)) return std::nullopt;
  std::int64_t s =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
          86400 +
      f.hour * 3600 + f.minute * 60 + f.second - offset_seconds;
  return UtcInstant{s, f.nanos};
}

// Reads up to nine fraction digits into nanoseconds; further digits are
// accepted and dropped.
std::optional<std::uint32_t> fraction(std::string_view s, std::size_t& i) {
  // At least one digit must follow the dot; only the first nine count.
  std::size_t start = i;
  std::uint32_t nanos = 0;
  std::size_t k = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (k < 9) {
      nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++k;
    }
    ++i;
  }
  if (i == start) return std::nullopt;
  // Scales short fractions up to nanoseconds: ".5" becomes 500000000.
  for (; k < 9; ++k) nanos *= 10;
  return nanos;
}

// "YYYY-MM-DD?hh:mm:ss[.f]" where `?` is one of `separators`; `strict` asks
// for the fixed widths of RFC 3339. Returns the index after the seconds.
std::optional<std::size_t> read_date_time(std::string_view s, Fields& f,
                                          std::string_view separators, bool strict) {
  std::size_t i = 0;
  // Reads between min and max digits; stopping at max leaves extra digits for the next separator
  // check to refuse, e.g. "20241-01-01" fails in strict mode.
  auto num = [&](std::size_t min, std::size_t max) -> std::optional<std::int64_t> {
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i - start < min) return std::nullopt;
    return v;
  };
  auto sep = [&](std::string_view allowed) {
    if (i < s.size() && allowed.find(s[i]) != std::string_view::npos) {
      ++i;
      return true;
    }
    return false;
  };
  // Strict mode needs a four-digit year and exactly two digits per other field; lenient mode takes
  // a sign, up to six year digits and one- or two-digit fields.
  std::size_t two_min = strict ? 2 : 1;
  bool negative = !strict && sep("-");
  if (!negative && !strict) sep("+");
  auto y = num(strict ? 4 : 1, strict ? 4 : 6);
  if (!y || !sep("-")) return std::nullopt;
  auto mo = num(two_min, 2);
  if (!mo || !sep("-")) return std::nullopt;
  auto d = num(two_min, 2);
  if (!d || !sep(separators)) return std::nullopt;
  auto h = num(two_min, 2);
  if (!h || !sep(":")) return std::nullopt;
  auto mi = num(two_min, 2);
  if (!mi || !sep(":")) return std::nullopt;
  auto se = num(two_min, 2);
  if (!se) return std::nullopt;
  // The sign read before the year is applied here, after the digits.
  f = Fields{negative ? -*y : *y, *mo, *d, *h, *mi, *se, 0};
  if (sep(".")) {
    auto n = fraction(s, i);
    if (!n) return std::nullopt;
    f.nanos = *n;
  }
  // What follows the seconds is left to the caller: an offset for RFC 3339, nothing for the naive
  // form.
  return i;
}

std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
  Fields f;
  auto end = read_date_time(s, f, "Tt ", true);
  if (!end) return std::nullopt;
  std::string_view rest = s.substr(*end);
  // Text ending right after the seconds fails here too, which sends naive times on to
  // parse_naive_utc.
  if (rest == "Z" || rest == "z") return to_instant(f, 0);
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  auto two = [](std::string_view d) -> std::optional<int> {
    if (d.size() != 2 || d[0] < '0' || d[0] > '9' || d[1] < '0' || d[1] > '9') return std::nullopt;
    return (d[0] - '0') * 10 + (d[1] - '0');
  };
  auto oh = two(rest.substr(1, 2));
  auto om = two(rest.substr(4, 2));
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  // "-05:30" gives -19800, so 10:00-05:30 becomes 15:30 UTC in to_instant.
  std::int64_t offset = (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
  return to_instant(f, offset);
}

std::optional<UtcInstant> parse_naive_utc(std::string_view s) {
  Fields f;
  auto end = read_date_time(s, f, " ", false);
  // The whole text must be consumed, and only a space may separate date and time.
  if (!end || *end != s.size()) return std::nullopt;
  return to_instant(f, 0);
}

std::string format_tm(const std::tm& tm) {
  char buf[64];
  // strftime returns 0 when the result does not fit, which would give an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The local UTC offset in seconds at instant `t`.
std::optional<std::int64_t> local_offset(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  // tm_gmtoff is the POSIX-platform extension giving seconds east of UTC.
  return tm.tm_gmtoff;
}

// The earliest UTC instant whose local wall time is `wall` (seconds of a
// naive date-time), or none when that wall time does not exist locally.
std::optional<std::int64_t> earliest_instant_of_local(std::int64_t wall) {
  // Each probe's offset gives a candidate t = wall - offset, kept only if local time at t
  // reproduces the wall time. In a gap no candidate survives; in an overlap two do and the smaller
  // wins, e.g. 01:30 on a fall-back night under +02:00 and +01:00 keeps the +02:00 instant, an
  // hour earlier.
  std::optional<std::int64_t> best;
  // Offsets in force within two days either side cover every transition
  // that can touch this wall time.
  for (std::int64_t probe : {wall - 172800, wall - 86400, wall, wall + 86400, wall + 172800}) {
    auto off = local_offset(probe);
    if (!off) continue;
    std::int64_t t = wall - *off;
    auto check = local_offset(t);
    if (check && t + *check == wall && (!best || t < *best)) best = t;
  }
  return best;
}

}  // namespace

UtcInstant UtcInstant::from_ms(std::int64_t ms) {
  // The remainder is brought into 0..999 to match floor_div: -1 ms gives seconds -1 and nanos
  // 999000000.
  std::int64_t rem = ms % 1000;
  if (rem < 0) rem += 1000;
  return UtcInstant{floor_div(ms, 1000), static_cast<std::uint32_t>(rem * 1000000)};
}

UtcInstant UtcInstant::now() {
  return from_ms(static_cast<std::int64_t>(now_ms()));
}

std::int64_t UtcInstant::to_ms() const {
  // Sub-millisecond nanos are dropped; since nanos is never negative this floors, so from_ms
  // round-trips.
  return seconds * 1000 + nanos / 1000000;
}

std::string format_utc_timestamp(UtcInstant t) {
  std::time_t tt = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  // When gmtime_r fails the bare seconds count is returned as text.
  if (gmtime_r(&tt, &tm) == nullptr) return std::to_string(t.seconds);
  return format_tm(tm);
}

std::string format_rfc3339(UtcInstant t) {
  std::time_t tt = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  if (gmtime_r(&tt, &tm) == nullptr) return std::to_string(t.seconds);
  std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  // Years beyond four digits take a sign, as ISO 8601's expanded form does.
  std::string out =
      year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
  // The fewest digits that lose nothing: 1500000 ns is ".001500", 0 ns adds no fraction.
  if (t.nanos % 1000000 == 0) {
    if (t.nanos != 0) out += fmt::format(".{:03}", t.nanos / 1000000);
  } else if (t.nanos % 1000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  return out + "+00:00";
}

std::optional<std::string> format_local_timestamp(std::optional<UtcInstant> t) {
  if (!t) return std::nullopt;
  std::time_t tt = static_cast<std::time_t>(t->seconds);
  std::tm tm{};
  // As in the UTC form, a failed conversion falls back to the seconds count.
  if (localtime_r(&tt, &tm) == nullptr) return std::to_string(t->seconds);
  return format_tm(tm);
}

std::optional<UtcInstant> parse_history_timestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = trim_view(*text);
  if (s.empty()) return std::nullopt;
  // RFC 3339 is tried first; only on failure is the text read as naive UTC.
  if (auto t = parse_rfc3339(s)) return t;
  return parse_naive_utc(s);
}

std::optional<CivilDate> parse_filter_date(std::string_view text) {
  std::string_view s = trim_view(text);
  std::size_t i = 0;
  bool negative = false;
  // An optional sign, then up to six year digits and one- or two-digit month and day, with nothing
  // after the day.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  auto num = [&](std::size_t max) -> std::optional<std::int64_t> {
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + (s[i++] - '0');
    if (i == start) return std::nullopt;
    return v;
  };
  auto y = num(6);
  if (!y || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto m = num(2);
  if (!m || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto d = num(2);
  if (!d || i != s.size()) return std::nullopt;
  std::int64_t year = negative ? -*y : *y;
  if (!valid_date(year, *m, *d)) return std::nullopt;
  return CivilDate{static_cast<int>(year), static_cast<unsigned>(*m), static_cast<unsigned>(*d)};
}

std::optional<CivilDate> next_day(CivilDate date) {
  if (date.day < days_in_month(date.year, date.month))
    return CivilDate{date.year, date.month, date.day + 1};
  if (date.month < 12) return CivilDate{date.year, date.month + 1, 1};
  // Only December 31 of kMaxYear has no following day.
  if (date.year >= kMaxYear) return std::nullopt;
  return CivilDate{date.year + 1, 1, 1};
}

UtcInstant local_day_start(CivilDate date) {
  // The date's midnight as a naive wall time, before any local offset.
  std::int64_t midnight = days_from_civil(date.year, date.month, date.day) * 86400;
  // A DST gap can swallow midnight, so the next three hours are tried; when none exists locally
  // the date is taken as UTC.
  for (int hour = 0; hour <= 3; ++hour) {
    if (auto t = earliest_instant_of_local(midnight + hour * 3600)) return UtcInstant{*t, 0};
  }
  return UtcInstant{midnight, 0};
}

bool representable_seconds(std::int64_t seconds) {
  // Computed once: the first second of kMinYear through the last second of kMaxYear.
  static const std::int64_t kMin = days_from_civil(kMinYear, 1, 1) * 86400;
  static const std::int64_t kMax = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;
  return seconds >= kMin && seconds <= kMax;
}

}  // namespace qv::history
