// Stored times, their local display and the local day boundaries the date
// filters use, across daylight-saving changes.
#include "history/timestamps.h"

#include "history/query.h"
#include "history_fixture.h"

namespace qv::test {
namespace {

using namespace history;

// Parses the text and renders the instant as UTC seconds, then appends "." and the nanosecond
// count only when it is non-zero, so whole-second inputs compare without a fraction. A text that
// does not parse, or no text at all, gives nullopt.
std::optional<std::string> utc_of(const std::optional<std::string>& text) {
  auto t = parse_history_timestamp(text);
  if (!t) return std::nullopt;
  return format_utc_timestamp(*t) + (t->nanos ? "." + std::to_string(t->nanos) : "");
}

// The offsets fold into UTC: 23:00 at -02:30 adds 2h30 and lands on 01:30 the next day. Digits
// past the ninth fraction digit are cut off, a lowercase t and z are accepted, and one-digit date
// and time fields are accepted. Rejected are an impossible day, hour 24, a one-digit offset hour,
// trailing words, and text that is blank or absent.
TEST(HistoryTimestamps, ParsesRfc3339ThenTheStoredForms) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> utc;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2024-03-31 01:30:00", "2024-03-31 01:30:00"},
           {"  2024-03-31 01:30:00.25 ", "2024-03-31 01:30:00.250000000"},
           {"2024-03-31T03:30:00+02:00", "2024-03-31 01:30:00"},
           {"2024-03-31t01:30:00.123456789123z", "2024-03-31 01:30:00.123456789"},
           {"2024-03-30 23:00:00-02:30", "2024-03-31 01:30:00"},
           {"2024-2-3 4:05:06", "2024-02-03 04:05:06"},
           {"2024-02-30 00:00:00", std::nullopt},
           {"2024-03-31 24:00:00", std::nullopt},
           {"2024-03-31T01:30:00+2:00", std::nullopt},
           {"2024-03-31 01:30:00 trailing", std::nullopt},
           {"yesterday", std::nullopt},
           {"   ", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(utc_of(c.text), c.utc) << c.text.value_or("<none>");
  }
}

// Paris moves its clocks forward at 01:00 UTC on this date. 00:59:59 UTC therefore shows 01:59:59,
// and the next second shows 03:00:00, because 02:xx never exists locally. The same instant given
// in seconds and in milliseconds shows the same, a fraction of a second is dropped, and -1 is the
// last second of 1969 shown at +01. Values too large to be a time, and strings that do not parse,
// are shown as their own text, and null shows "-".
TEST(HistoryTimestamps, StoredValuesAreShownInLocalTime) {
  ScopedTz tz("Europe/Paris");
  struct Case {
    SqlValue stored;
    std::string shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::string("2024-03-31 00:59:59"), "2024-03-31 01:59:59"},
           {std::string("2024-03-31 01:00:00"), "2024-03-31 03:00:00"},
           {std::string("2024-07-01T12:00:00+02:00"), "2024-07-01 12:00:00"},
           {std::string("not a time"), "not a time"},
           {std::string("  "), "  "},
           {std::int64_t{1711846800}, "2024-03-31 03:00:00"},
           {std::int64_t{1711846800000}, "2024-03-31 03:00:00"},
           {std::int64_t{-1}, "1970-01-01 00:59:59"},
           {std::int64_t{INT64_MAX}, "9223372036854775807"},
           {1711846800.9, "2024-03-31 03:00:00"},
           {1e300, "1e+300"},
           {nullptr, "-"},
       }) {
    EXPECT_EQ(display_stored_timestamp(c.stored), c.shown);
  }
}

// Each expected value is local midnight converted to UTC. Paris is at +01 on 31 March, so the
// start is 23:00 the day before, and at +02 on 1 April, so the start is 22:00. Sao Paulo's 3
// November and 17 February start at midnight -03, which is 03:00 UTC. The UTC case checks a day
// before 1970.
TEST(HistoryTimestamps, LocalDayStartSkipsMissingHours) {
  struct Case {
    const char* zone;
    CivilDate date;
    const char* start_utc;
  };
  for (const Case& c : {
           // Paris springs forward at 02:00: midnight exists.
           Case{"Europe/Paris", {2024, 3, 31}, "2024-03-30 23:00:00"},
           Case{"Europe/Paris", {2024, 4, 1}, "2024-03-31 22:00:00"},
           // Autumn: 02:00-03:00 happens twice, midnight once.
           Case{"Europe/Paris", {2024, 10, 27}, "2024-10-26 22:00:00"},
           // Sao Paulo sprang forward at midnight: the day starts at 01:00 (-02).
           Case{"America/Sao_Paulo", {2018, 11, 4}, "2018-11-04 03:00:00"},
           Case{"America/Sao_Paulo", {2018, 11, 3}, "2018-11-03 03:00:00"},
           Case{"America/Sao_Paulo", {2018, 11, 5}, "2018-11-05 02:00:00"},
           // Its autumn change at midnight repeats 23:00-24:00 of the day before.
           Case{"America/Sao_Paulo", {2019, 2, 17}, "2019-02-17 03:00:00"},
           Case{"UTC", {1969, 12, 31}, "1969-12-31 00:00:00"},
       }) {
    // A new ScopedTz in each iteration ties every case to its own zone for that iteration only.
    ScopedTz tz(c.zone);
    EXPECT_EQ(format_utc_timestamp(local_day_start(c.date)), c.start_utc)
        << c.zone << " " << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
}

// Filter dates are trimmed and may omit leading zeros. 29 February exists only in leap years, and
// trailing characters or words reject the whole text. next_day crosses into a leap day and into a
// new year, and it has no successor for the last day of year 262142.
TEST(HistoryTimestamps, FilterDates) {
  EXPECT_EQ(parse_filter_date(" 2024-03-31 "), (CivilDate{2024, 3, 31}));
  EXPECT_EQ(parse_filter_date("2024-2-9"), (CivilDate{2024, 2, 9}));
  EXPECT_EQ(parse_filter_date("2023-02-29"), std::nullopt);
  EXPECT_EQ(parse_filter_date("2024-03-31x"), std::nullopt);
  EXPECT_EQ(parse_filter_date("today"), std::nullopt);
  EXPECT_EQ(next_day({2024, 2, 28}), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(next_day({2023, 12, 31}), (CivilDate{2024, 1, 1}));
  EXPECT_EQ(next_day({262142, 12, 31}), std::nullopt);
}

}  // namespace
}  // namespace qv::test
