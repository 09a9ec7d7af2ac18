// The history's time texts: a parsed instant is representable and writes
// back in both stored forms, which parse again to the same instant (the
// plain form to the whole second; RFC 3339 within its four-digit years);
// a filter date's next day is after it.
#include "fuzz_support.h"
#include "history/timestamps.h"

using qv::fuzz::check;
using namespace qv::history;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(qv::fuzz::text(data, size));

  if (auto t = parse_history_timestamp(input)) {
    check(t->nanos < 1'000'000'000u, "nanoseconds past a second");
    check(representable_seconds(t->seconds), "an instant the calendar cannot show");
    constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
    if (t->seconds >= -62167219200 && t->seconds < kYear10000) {
      auto rfc = format_rfc3339(*t);
      auto again = parse_history_timestamp(rfc);
      check(again && *again == *t, "RFC 3339 form does not parse back: " + rfc);
    }
    auto plain = format_utc_timestamp(*t);
    auto whole = parse_history_timestamp(plain);
    check(whole && whole->seconds == t->seconds && whole->nanos == 0,
          "stored form does not parse back: " + plain);
    (void)format_local_timestamp(*t);
  }

  if (auto day = parse_filter_date(input)) {
    check(day->month >= 1 && day->month <= 12 && day->day >= 1 && day->day <= 31,
          "a date outside the calendar");
    (void)local_day_start(*day);
    if (auto next = next_day(*day)) {
      check(local_day_start(*next) > local_day_start(*day), "the next day does not begin later");
    }
  }
  return 0;
}
