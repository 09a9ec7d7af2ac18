// The streaming list reader against the parse of the whole text: the same
// bytes, fed a few at a time, with 0 and 2 workers, with and without member
// picking, give the same answer. Both accept with the same elements (or the
// same value), or both refuse with the same elements handed out before the
// fault and the same message. The reader's own words for a list cut short,
// for text after the list and for nesting too deep stand where the whole
// parse refuses too (a NUL after the list, where the whole parse stops
// reading, is text after the list to the reader), and the quote of the text
// before an element may be cut to kOutsideTextMaxBytes.
#include <algorithm>
#include <istream>
#include <vector>

#include "core/json.h"
#include "core/json_stream.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "support/trickle.h"

using qv::dump;
using qv::JsonMembers;
using qv::ordered_json;
using qv::fuzz::check;
using qv::test::Trickle;

namespace {

constexpr std::string_view kListCut = "syntax error: the list ends before its closing bracket";
constexpr std::string_view kAfterList = "syntax error: unexpected text after the list";

constexpr JsonMembers::Member kInnerKeys[] = {{"b"}};
constexpr JsonMembers kInner{kInnerKeys};
constexpr JsonMembers::Member kPickedKeys[] = {{"id"}, {"a", &kInner}};
constexpr JsonMembers kPicked{kPickedKeys};

// What a parse answered: its elements, then its value or its fault.
struct Answer {
  std::vector<std::string> items;
  bool ok = false;
  std::string value;  // dumped, when one was answered
  std::string error;
};

// A value as member picking builds it.
std::string picked(const ordered_json& value) {
  auto built = qv::parse_json_members<ordered_json>(dump(value), kPicked);
  check(static_cast<bool>(built), "a dumped value does not parse again");
  return dump(*built);
}

Answer whole_parse(std::string_view text, const JsonMembers* members) {
  Answer answer;
  auto got = qv::parse_json_array_items<ordered_json>(text, [&](ordered_json&& item) {
    answer.items.push_back(members != nullptr ? picked(item) : dump(item));
  });
  answer.ok = static_cast<bool>(got);
  if (!got) {
    answer.error = got.error();
  } else if (*got) {
    answer.value = members != nullptr && (*got)->is_object() ? picked(**got) : dump(**got);
  }
  return answer;
}

Answer reader_parse(std::string_view text, const JsonMembers* members, unsigned workers) {
  Answer answer;
  Trickle trickle(text);
  std::istream in(&trickle);
  auto got = qv::parse_json_array_items_side_by_side(
      in, [&](ordered_json&& item) { answer.items.push_back(dump(item)); }, workers,
      qv::JsonOptions{members, {}});
  answer.ok = static_cast<bool>(got);
  if (!got) {
    answer.error = got.error();
  } else if (*got) {
    answer.value = dump(**got);
  }
  return answer;
}

// The reader's message is the whole parse's but for a middle piece of the
// parser's quote, past the kOutsideTextMaxBytes of it that are kept.
bool quote_cut(const std::string& reader, const std::string& whole) {
  if (reader.size() >= whole.size()) return false;
  const std::size_t quote = whole.find("; last read: '");
  if (quote == std::string::npos) return false;
  std::size_t same = 0;
  while (same < reader.size() && reader[same] == whole[same]) ++same;
  std::size_t tail = 0;
  while (tail < reader.size() - same &&
         reader[reader.size() - 1 - tail] == whole[whole.size() - 1 - tail]) {
    ++tail;
  }
  return same + tail == reader.size() && same >= quote + qv::kOutsideTextMaxBytes;
}

bool starts(const std::vector<std::string>& items, const std::vector<std::string>& whole) {
  return items.size() <= whole.size() && std::equal(items.begin(), items.end(), whole.begin());
}

void compare(std::string_view text, const Answer& got, const Answer& whole) {
  if (got.ok) {
    check(whole.ok, "the reader accepted what the whole parse refuses: " + got.value);
    check(got.items == whole.items, "the reader handed out other elements");
    check(got.value == whole.value, "the reader answered another value: " + got.value);
    return;
  }
  if (got.error == kAfterList) {
    check(!whole.ok || text.find('\0') != std::string_view::npos,
          "text after the list refused where the whole parse accepts it");
    check(got.items == whole.items, "the reader handed out other elements before text after it");
    return;
  }
  check(!whole.ok, "the reader refused what the whole parse accepts: " + got.error);
  if (got.error == kListCut || got.error == qv::kJsonTooDeep) {
    check(starts(got.items, whole.items),
          "the reader handed out elements the whole parse does not");
    return;
  }
  check(got.items == whole.items, "the reader handed out other elements before its fault");
  check(got.error == whole.error || quote_cut(got.error, whole.error),
        "the reader worded a fault otherwise:\n  " + got.error +
            "\nwhere the whole parse says\n  " + whole.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qv::fuzz::text(data, size);
  for (const JsonMembers* members : {static_cast<const JsonMembers*>(nullptr), &kPicked}) {
    const Answer whole = whole_parse(text, members);
    for (unsigned workers : {0u, 2u}) compare(text, reader_parse(text, members, workers), whole);
  }
  return 0;
}
