#include "core/json_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.h"

namespace qv {

namespace {

// Elements go to the workers in batches, so that waking a worker costs
// little beside the parse; and the batches cut out but not yet handed out
// are bounded, and with them the memory a fast transfer fills ahead.
constexpr std::size_t kBatchElements = 32;
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kInFlight = 8;

const char* const kListCut = "syntax error: the list ends before its closing bracket";
const char* const kAfterList = "syntax error: unexpected text after the list";
const char* const kBom = "\xEF\xBB\xBF";

// Appends to `kept` what fits of `bytes` in the kOutsideTextMaxBytes that a
// quote of the text before an element shows; `kept` has that room reserved,
// so its memory never grows past it either.
void keep_quoted(std::string& kept, std::string_view bytes) {
  kept.append(bytes.substr(0, kOutsideTextMaxBytes - std::min(kept.size(), kOutsideTextMaxBytes)));
}

// Where a byte of the text is as the parser counts it: the line breaks
// before it, and the bytes since the last (a leading byte-order mark's too).
struct Position {
  std::size_t lines = 0;
  std::size_t column = 0;
};

// The stream's bytes, a block at a time: `at` to `end` is what is left of
// the block read last.
struct Blocks {
  explicit Blocks(std::streambuf* in) : in(in) {}

  // Whether a byte is there to read (reading the next block if needed).
  bool more() {
    if (at < end) return true;
    if (in == nullptr) return false;
    before += static_cast<std::size_t>(end - block.data());
    auto n = in->sgetn(block.data(), static_cast<std::streamsize>(block.size()));
    at = block.data();
    end = at + (n > 0 ? n : 0);
    return at < end;
  }

  // Skips a UTF-8 byte-order mark at the start, as the parser does. The
  // first block is read until it holds the mark's length at least.
  bool skip_bom() {
    const std::string_view mark = kBom;
    std::size_t have = 0;
    while (in != nullptr && have < mark.size()) {
      auto n = in->sgetn(block.data() + have, static_cast<std::streamsize>(block.size() - have));
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    at = block.data();
    end = at + have;
    if (std::string_view(at, std::min(have, mark.size())) != mark) return false;
    at += mark.size();
    return true;
  }

  // Skips JSON's white space, the first of it kept in `skipped` when given
  // (see keep_quoted); false at the end of the stream.
  bool skip_space(std::string* skipped = nullptr) {
    while (more()) {
      const char* const from = at;
      for (; at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'); ++at) {
        if (*at == '\n') newline(at);
      }
      if (skipped != nullptr) keep_quoted(*skipped, std::string_view(from, at - from));
      if (at < end) return true;
    }
    return false;
  }

  // Notes the line break at `p`, a byte of the block.
  void newline(const char* p) {
    ++lines;
    line_start = before + static_cast<std::size_t>(p + 1 - block.data());
  }
  Position position() const {
    return {lines, before + static_cast<std::size_t>(at - block.data()) - line_start};
  }

  // Appends what is left of the stream to `out`.
  void rest(std::string& out) {
    while (more()) {
      out.append(at, end);
      at = end;
    }
  }

  std::streambuf* in;
  std::array<char, 64 * 1024> block{};
  const char* at = block.data();
  const char* end = block.data();
  std::size_t before = 0;  // the stream's bytes before the block
  // The line breaks read outside strings, and the offset after the last.
  // A valid element has none in its strings, and those after an element in
  // error are never counted on.
  std::size_t lines = 0;
  std::size_t line_start = 0;
};

// Cuts the next element of the array out of the text: its bytes up to the
// comma or bracket that ends it at the array's level (which it answers).
// Only strings, nesting and lines are followed here; the element's own
// parse finds every other fault.
Result<char> cut_element(Blocks& in, std::string& element) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  while (in.more()) {
    const char* p = in.at;
    const char* const end = in.end;
    const char* const start = p;
    // The next quote of the block, once looked for: a string's bytes are
    // passed over a word's worth at a time (long texts are most of a list).
    const char* quote = nullptr;
    while (p < end) {
      if (escaped) {
        escaped = false;
        ++p;
        continue;
      }
      if (in_string) {
        if (quote == nullptr || quote < p) {
          quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (quote == nullptr) quote = end;
        }
        const auto* escape =
            static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
        p = escape != nullptr ? escape : quote;
        if (p == end) break;
        if (*p == '\\') {
          escaped = true;
        } else {
          in_string = false;
        }
        ++p;
        continue;
      }
      const char c = *p;
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        // The array itself is the first level.
        if (++depth + 1 > kMaxJsonDepth) return Err(std::string(kJsonTooDeep));
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      } else if ((c == ',' || c == ']') && depth == 0) {
        element.append(start, p);
        in.at = p + 1;
        return c;
      } else if (c == '\n') {
        in.newline(p);
      }
      ++p;
    }
    element.append(start, p);
    in.at = p;
  }
  return Err(std::string(kListCut));
}

// An element as cut out of the list, with where it stands in it.
struct Element {
  std::string text;
  Position at;         // of its first byte
  bool first = false;  // right after the opening bracket
  char end = ']';      // the comma or bracket after it
};

// The parser's quote of the bytes it read since it last began a string or a
// number, which its messages of a fault end with.
std::string quoted_as_read(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) <= 0x1F) {
      out += fmt::format("<U+{:04X}>", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Where the parser last began a string or a number in a valid element;
// npos when it has neither.
std::size_t last_token_start(std::string_view text) {
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = text.size(); i > 0; --i) {
    const char c = text[i - 1];
    if (c == '"') {
      // The opening quote: the first one before that is not escaped.
      for (std::size_t q = i - 1; q > 0;) {
        q = text.rfind('"', q - 1);
        if (q == std::string_view::npos) break;
        std::size_t slashes = 0;
        while (slashes < q && text[q - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) return q;
      }
      return std::string_view::npos;
    }
    if (c >= '0' && c <= '9') {
      std::size_t s = i - 1;
      while (s > 0 && in_number(text[s - 1])) --s;
      return s;
    }
  }
  return std::string_view::npos;
}

// Where a parse of a text stops, and how the parser words it.
struct FaultSax : nlohmann::detail::json_sax_acceptor<ordered_json> {
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_read, const Exception& ex) {
    stop = position;
    quote = last_read;
    error = ex.what();
    return false;
  }
  std::size_t stop = 0;
  std::string quote;
  std::string error;
};

// Moves the line and column of a fault that the parser found in a text
// behind `head` bytes of stand-in to where it stands in the whole text, the
// text's first byte standing at `at`. On the stand-in's line the column
// counts on from the text's; past it, it is the parser's own. (The parser's
// column 0 there is where it stepped back over a line break, and stays.)
void place_fault(std::string& error, std::size_t head, Position at) {
  static constexpr std::string_view kLine = "parse error at line ";
  static constexpr std::string_view kColumn = ", column ";
  const std::size_t from = error.find(kLine);
  if (from == std::string::npos) return;  // a fault worded without a place
  const char* const begin = error.data() + from + kLine.size();
  const char* const end = error.data() + error.size();
  std::size_t line = 0;
  std::size_t column = 0;
  const auto l = std::from_chars(begin, end, line);
  if (l.ec != std::errc() ||
      !std::string_view(l.ptr, static_cast<std::size_t>(end - l.ptr)).starts_with(kColumn)) {
    return;
  }
  const auto c = std::from_chars(l.ptr + kColumn.size(), end, column);
  if (c.ec != std::errc()) return;
  if (line == 1 && column >= head) column = at.column + (column - head);
  error.replace(from + kLine.size(), static_cast<std::size_t>(c.ptr - begin),
                fmt::format("{}{}{}", at.lines + line, kColumn, column));
}

// A fault of a text that failed, worded as the parse of the whole text words
// it. `placed` is the text behind `head` bytes that stand in for what comes
// before it there, so that the parser meets it as it would in the whole
// text; `at` is where its first byte stands, and `lead` what is kept of the
// bytes before it. Where the parser's quote reaches back into the stand-in
// (from its byte `quoted_from`, where the stand-in's string or number, or
// the text, begins), `lead` takes the stand-in's place. `own` answers when
// the stand-in's parse finds no fault in the text. Costs a parse of the
// text: nothing as long as what comes before it is built.
std::string word_fault(std::string_view placed, std::size_t head, std::size_t quoted_from,
                       Position at, std::string_view lead, std::string own) {
  FaultSax sax;
  auto parsed = detail::run_sax<ordered_json>(placed, sax);
  if (parsed || sax.stop <= head) return own;
  std::string error = std::move(parsed).take_error().message;
  place_fault(error, head, at);
  const auto read = placed.substr(quoted_from, sax.stop - quoted_from);
  if (sax.quote != quoted_as_read(read)) return error;  // begun in the text
  const std::string label = "; last read: '";
  const std::size_t quote_at = error.find(label + sax.quote + "'");
  if (quote_at == std::string::npos) return error;  // worded without it
  error.replace(quote_at + label.size(),
                quoted_as_read(placed.substr(quoted_from, head - quoted_from)).size(),
                quoted_as_read(lead));
  return error;
}

// Parses the elements on worker threads and hands them out in order on the
// calling thread, stopping at the first element in error.
class ElementParse {
 public:
  // `lead`: the bytes before the first element (see lead_).
  ElementParse(const std::function<void(ordered_json&&)>& on_item, const JsonOptions& options,
               unsigned workers, std::string lead)
      : on_item_(on_item), options_(options), lead_(std::move(lead)) {
    lead_.reserve(kOutsideTextMaxBytes);
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer workers, or the calling thread alone
      }
    }
  }
  ~ElementParse() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ElementParse(const ElementParse&) = delete;
  ElementParse& operator=(const ElementParse&) = delete;

  // Queues the next element; hands out those parsed meanwhile, waiting while
  // too many are ahead of the hand-out.
  Result<void> add(Element element) {
    if (fault_) return Err(*fault_);
    if (threads_.empty()) return hand(parse(element));
    // A worker met a fault: what comes before it goes out, then the fault,
    // and nothing after it is cut out or parsed.
    if (fault_batch_.load(std::memory_order_relaxed) != kNoFault) {
      if (auto r = hand_out(true); !r) return r;
    }
    batch_bytes_ += element.text.size();
    batch_.push_back(std::move(element));
    if (batch_.size() < kBatchElements && batch_bytes_ < kBatchBytes) return Ok();
    return send_batch();
  }

  // Hands out every element still parsing.
  Result<void> finish() {
    if (!fault_ && !batch_.empty()) {
      if (auto r = send_batch(); !r) return r;
    }
    return hand_out(true);
  }

 private:
  Result<void> send_batch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(added_++, std::move(batch_));
    }
    batch_.clear();
    batch_bytes_ = 0;
    queued_.notify_one();
    for (;;) {
      if (auto r = hand_out(false); !r) return r;
      std::unique_lock<std::mutex> lock(mutex_);
      if (added_ - handed_ < kInFlight) return Ok();
      parsed_.wait(lock, [&] { return done_.count(handed_) > 0; });
    }
  }

  // An element as parsed: its value, or its fault as the element alone has
  // it, with the element to word it by once it is the one handed out; and
  // what of it a fault's quote at the start of the next one would take.
  struct Item {
    Result<ordered_json> value;
    std::string tail;
    bool whole = false;  // the whole element: the quote reaches further back
    Element failed;
  };

  Item parse(Element& element) const {
    auto parsed = options_.members != nullptr
                      ? parse_json_members<ordered_json>(element.text, *options_.members)
                      : parse_json_text<ordered_json>(element.text);
    // Parsed alone, an element would pass over a byte-order mark as the
    // start of a text does.
    if (!parsed || element.text.starts_with(kBom)) {
      std::string own = parsed ? std::string("invalid JSON") : parsed.error();
      return {Err(std::move(own)), {}, false, std::move(element)};
    }
    if (options_.prepare) options_.prepare(*parsed);
    const std::size_t from = last_token_start(element.text);
    const bool whole = from == std::string::npos;
    std::string tail = element.text.substr(whole ? 0 : from, kOutsideTextMaxBytes) + element.end;
    return {std::move(parsed), std::move(tail), whole, {}};
  }

  // The fault of an element, worded as the parse of the whole list words it:
  // the element is parsed again behind an opening bracket, and an element
  // and a comma unless it is the first, and followed by what ends it. The
  // stand-in's quote begins at its bracket or its number.
  std::string word(const Element& element, std::string own) const {
    const std::string_view head = element.first ? "[" : "[0,";
    std::string placed;
    placed.reserve(head.size() + element.text.size() + 1);
    placed.append(head).append(element.text) += element.end;
    return word_fault(placed, head.size(), element.first ? 0 : 1, element.at, lead_,
                      std::move(own));
  }

  // Hands one element out, or keeps its fault: nothing goes out after one.
  Result<void> hand(Item item) {
    if (!item.value) {
      fault_ = word(item.failed, std::move(item.value).take_error().message);
      return Err(*fault_);
    }
    on_item_(std::move(*item.value));
    if (!item.whole) lead_.clear();
    keep_quoted(lead_, item.tail);
    return Ok();
  }

  Result<void> hand_out(bool all) {
    for (;;) {
      if (fault_) return Err(*fault_);
      std::unique_lock<std::mutex> lock(mutex_);
      if (all) {
        parsed_.wait(lock, [&] { return handed_ == added_ || done_.count(handed_) > 0; });
      }
      auto next = done_.find(handed_);
      if (next == done_.end()) return Ok();
      Parsed parsed = std::move(next->second);
      done_.erase(next);
      ++handed_;
      lock.unlock();
      for (auto& element : parsed.elements) {
        if (auto r = hand(std::move(element)); !r) return r;
      }
      if (parsed.thrown) std::rethrow_exception(parsed.thrown);
    }
  }

  void work() {
    for (;;) {
      std::pair<std::size_t, std::vector<Element>> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Parsed parsed;
      parsed.elements.reserve(job.second.size());
      try {
        for (auto& element : job.second) {
          // Nothing past a known fault is handed out.
          if (job.first > fault_batch_.load(std::memory_order_relaxed)) break;
          parsed.elements.push_back(parse(element));
          if (!parsed.elements.back().value) {
            note_fault(job.first);
            break;
          }
        }
      } catch (...) {
        parsed.thrown = std::current_exception();  // raised again where it is handed out
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.emplace(job.first, std::move(parsed));
      }
      parsed_.notify_one();
    }
  }

  // Notes that batch `batch` holds a fault, unless an earlier one is known to.
  void note_fault(std::size_t batch) {
    std::size_t known = fault_batch_.load(std::memory_order_relaxed);
    while (batch < known && !fault_batch_.compare_exchange_weak(known, batch)) {
    }
  }

  // The elements of one batch, up to its fault or an exception from `prepare`.
  struct Parsed {
    std::vector<Item> elements;
    std::exception_ptr thrown;
  };

  const std::function<void(ordered_json&&)>& on_item_;
  const JsonOptions& options_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable queued_;
  std::condition_variable parsed_;
  std::deque<std::pair<std::size_t, std::vector<Element>>> queue_;
  std::map<std::size_t, Parsed> done_;
  std::size_t added_ = 0;
  std::size_t handed_ = 0;
  bool stopping_ = false;
  // The first batch a worker found a fault in, when one did.
  static constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> fault_batch_{kNoFault};
  // The calling thread's own.
  std::vector<Element> batch_;
  std::size_t batch_bytes_ = 0;
  std::optional<std::string> fault_;
  // The list's bytes from where the parser last began a string or a number
  // (or from its start) up to the next element to hand out: what the
  // parser quotes with a fault at that element's start. Where it is shown
  // a quote is cut to kOutsideTextMaxBytes, so no more is kept, and a list
  // of elements with neither never gathers up whole (nor grows its memory).
  std::string lead_;
};

// The elements after the opening bracket and its white space, up to the end
// of the stream.
Result<void> parse_elements(Blocks& in, ElementParse& elements) {
  if (*in.at == ']') {
    ++in.at;
  } else {
    for (bool first = true;; first = false) {
      Element element{{}, in.position(), first};
      auto end = cut_element(in, element.text);
      if (!end) return Err(end.error());
      element.end = *end;
      if (auto r = elements.add(std::move(element)); !r) return r;
      if (*end == ']') break;
    }
  }
  if (in.skip_space()) return Err(std::string(kAfterList));
  return Ok();
}

// Any value but a list, from its first byte to the end of the stream; at
// `before`, what is kept of the bytes before it. Only an object has members
// to leave out: any other value is built as it is, so that its reader names
// what it found. It is parsed behind a space, where a byte-order mark is not
// a text's start, and a fault is worded from there.
Result<std::optional<ordered_json>> parse_value(Blocks& in, std::string_view before,
                                                const std::function<void(ordered_json&&)>& on_item,
                                                const JsonOptions& options) {
  const Position at = in.position();
  const bool object = in.at < in.end && *in.at == '{';
  std::string text = " ";
  in.rest(text);
  Result<std::optional<ordered_json>> value = std::optional<ordered_json>();
  if (options.members == nullptr || !object) {
    value = parse_json_array_items<ordered_json>(text, on_item);
  } else if (auto picked = parse_json_members<ordered_json>(text, *options.members); picked) {
    value = std::optional<ordered_json>(std::move(*picked));
  } else {
    value = std::move(picked).take_error();
  }
  if (value || value.error() == kJsonTooDeep) return value;
  return Err(word_fault(text, 1, 0, at, before, std::move(value).take_error().message));
}

}  // namespace

Result<std::optional<ordered_json>> parse_json_array_items_side_by_side(
    std::istream& stream, const std::function<void(ordered_json&&)>& on_item, unsigned workers,
    const JsonOptions& options) {
  Blocks in(stream.rdbuf());
  // What the parser reads before the first element, or the value, white
  // space included: the lines and quotes of its faults count it, and no more
  // of it is kept than a quote shows.
  std::string before;
  before.reserve(kOutsideTextMaxBytes);
  if (in.skip_bom()) before = kBom;
  if (!in.skip_space(&before) || *in.at != '[') return parse_value(in, before, on_item, options);
  ++in.at;
  keep_quoted(before, "[");
  if (!in.skip_space(&before)) return Err(std::string(kListCut));
  ElementParse elements(on_item, options, workers, std::move(before));
  auto cut = parse_elements(in, elements);
  // The elements before a fault in the text come first, and so do their
  // own faults, as in a parse from start to end.
  auto handed = elements.finish();
  if (!handed) return Err(handed.error());
  if (!cut) return Err(cut.error());
  return std::optional<ordered_json>();
}

unsigned json_item_workers() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u);
}

}  // namespace qv
