// A long JSON array read from a stream with its elements parsed side by
// side: the parse of a large list costs about its reading, not its parsing.
#pragma once

#include <functional>
#include <istream>
#include <optional>

#include "core/json.h"

namespace qv {

// How the elements of a list are built.
struct JsonOptions {
  // Only these members of every element, and of the value when it is an
  // object and not a list (parse_json_members); all when none. Any other
  // value is built as it is.
  const JsonMembers* members = nullptr;
  // Runs on each element where it was parsed, before it is handed out: it
  // may replace the element with what `on_item` needs of it, so that work
  // and the memory of the rest stay with the parse. It runs on several
  // threads at once; an exception from it comes out of the parse once the
  // elements before are handed out.
  std::function<void(ordered_json&)> prepare;
};

// Answers as parse_json_array_items does for the same text: each element of
// a top-level array goes to `on_item` in order, on the calling thread, and
// none is kept; any other value is answered whole; a fault fails the parse,
// even after elements went out (an element's value among them when it is
// complete before the element's fault), and nesting stays limited. A NUL
// byte outside a string ends that parse's input, so one in an element is a
// fault where it stands; one after the list is text after it. A fault is
// worded as that parse words it, at its line and column in the whole text,
// but for a list cut short or followed by more text, which have their own
// words, and for the parser's quote of the bytes before a faulty element,
// of which no more than kOutsideTextMaxBytes is kept (an outside text is
// shown cut so).
// Wording a fault costs a copy of its message: the parse that met it, of
// the faulty element alone or of the value that is not a list, is not done
// again, nor is the text before it or its quoted form built; an element
// whose own parse reads a byte otherwise than the list does (a byte-order
// mark at its start, a NUL, its end) has that one byte parsed again. No
// element past a fault is parsed.
// The elements are cut out of the text as it arrives and parsed on up to
// `workers` threads (none: on the calling thread).
Result<std::optional<ordered_json>> parse_json_array_items_side_by_side(
    std::istream& stream, const std::function<void(ordered_json&&)>& on_item, unsigned workers,
    const JsonOptions& options = {});

// The workers for this machine: its cores but one, at most three.
unsigned json_item_workers();

}  // namespace qv
