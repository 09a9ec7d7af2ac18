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

// An element as cut out of the list, with where it stands in it.
struct Element {
  std::string text;
  Position at;       // of its first byte
  bool nul = false;  // a NUL byte outside its strings
  char end = ']';    // the comma or bracket after it
};

// Cuts the next element of the array out of the text: its bytes up to the
// comma or bracket that ends it at the array's level (which it answers).
// Only strings, nesting, lines and NUL bytes are followed here; the
// element's own parse finds every other fault.
Result<char> cut_element(Blocks& in, Element& element) {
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
        element.text.append(start, p);
        in.at = p + 1;
        return c;
      } else if (c == '\n') {
        in.newline(p);
      } else if (c == '\0') {
        element.nul = true;
      }
      ++p;
    }
    element.text.append(start, p);
    in.at = p;
  }
  return Err(std::string(kListCut));
}

// The parser's quote of one byte: a control byte as "<U+000A>".
std::string_view as_read(const char& c, std::array<char, 9>& escaped) {
  if (static_cast<unsigned char>(c) > 0x1F) return {&c, 1};
  const auto r =
      fmt::format_to_n(escaped.data(), escaped.size(), "<U+{:04X}>", static_cast<unsigned char>(c));
  return {escaped.data(), r.size};
}

// The parser's quote of the bytes it read since it last began a string or a
// number, which its messages of a fault end with.
std::string quoted_as_read(std::string_view bytes) {
  std::string out;
  std::array<char, 9> escaped{};
  for (const char& c : bytes) out += as_read(c, escaped);
  return out;
}

// Whether `quote` is the parser's quote of `bytes`, found without building
// that quote: a fault's quote is often short where the bytes are many.
bool quotes(std::string_view quote, std::string_view bytes) {
  if (quote.size() < bytes.size()) return false;
  std::array<char, 9> escaped{};
  std::size_t q = 0;
  for (const char& c : bytes) {
    const std::string_view one = as_read(c, escaped);
    if (quote.substr(q, one.size()) != one) return false;
    q += one.size();
  }
  return q == quote.size();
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

// What the parser left of a fault it met in a piece of the text.
struct Fault {
  std::string message;         // the parser's (none: the piece parsed)
  std::size_t stop = 0;        // the bytes it had read, the piece's end counting as one
  std::size_t quote_size = 0;  // of its quote, where the message has one
  bool quote_whole = false;    // the quote is of all the bytes read
  bool after_value = false;    // met once the piece's value was complete
};

// The library's tree builder `Base` that also notes when the value of its
// text is complete, and what the parser leaves of a fault in it.
template <class Base>
class Watched : public Base {
  using J = ordered_json;

 public:
  template <class... Args>
  Watched(std::string_view text, J& root, Args&&... args)
      : Base(root, std::forward<Args>(args)...), text_(text) {}

  bool null() { return leaf(Base::null()); }
  bool boolean(bool v) { return leaf(Base::boolean(v)); }
  bool number_integer(J::number_integer_t v) { return leaf(Base::number_integer(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return leaf(Base::number_unsigned(v)); }
  bool number_float(J::number_float_t v, const J::string_t& s) {
    return leaf(Base::number_float(v, s));
  }
  bool string(J::string_t& v) { return leaf(Base::string(v)); }
  bool binary(J::binary_t& v) { return leaf(Base::binary(v)); }
  bool start_object(std::size_t n) {
    ++depth_;
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return leaf(Base::end_object());
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return leaf(Base::end_array());
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_read, const Exception& ex) {
    fault.stop = position;
    fault.quote_size = last_read.size();
    fault.quote_whole = quotes(last_read, text_.substr(0, std::min(position, text_.size())));
    fault.after_value = complete;
    return Base::parse_error(position, last_read, ex);
  }

  bool complete = false;
  Fault fault;

 private:
  bool leaf(bool ok) {
    if (depth_ == 0) complete = true;
    return ok;
  }

  std::string_view text_;
  std::size_t depth_ = 0;
};

// A parse of a piece of the text: its value, complete or not, and its fault.
struct Piece {
  ordered_json value;
  bool complete = false;
  std::optional<Fault> fault;
};

template <class Base, class... Args>
Piece parse_watched(std::string_view text, Args&&... args) {
  Piece piece;
  Watched<Base> sax(text, piece.value, std::forward<Args>(args)...);
  auto parsed = detail::run_sax<ordered_json>(text, sax);
  piece.complete = sax.complete;
  if (!parsed) {
    sax.fault.message = std::move(parsed).take_error().message;
    piece.fault = std::move(sax.fault);
  }
  return piece;
}

// Builds the piece whole, or only the members named (see parse_json_members).
Piece parse_piece(std::string_view text, const JsonMembers* members) {
  if (members != nullptr)
    return parse_watched<detail::KeptMembersSax<ordered_json>>(text, *members);
  return parse_watched<detail::DepthLimitedSax<ordered_json>>(text);
}

// How the parser's message of a fault in a piece of the text becomes the
// message of the whole text's parse.
struct Placing {
  std::size_t head = 0;   // bytes of stand-in (no control byte) parsed before the piece
  Position at;            // where the piece's first byte stands
  std::string_view lead;  // what is kept of the bytes the whole parse quotes before it
  bool in_list = false;   // an element parsed alone: past its value the list goes on
  char end = 0;           // the byte after the piece, where the parse read past it
};

// Rewords a fault so: its line and column move to the whole text (on the
// piece's first line the column counts on from the piece's, past it it is
// the parser's own, and its column 0, where it stepped back over a line
// break, stays); past an element's value the parse is in the list; a quote
// read up to the piece's end takes the byte after it; and a quote of all the
// bytes read takes the lead in the stand-in's place. Costs a copy of the
// message, whatever the piece held before the fault.
std::string reword(Fault fault, const Placing& p) {
  static constexpr std::string_view kLine = "parse error at line ";
  static constexpr std::string_view kColumn = ", column ";
  static constexpr std::string_view kValue = ": syntax error while parsing value - ";
  static constexpr std::size_t kContext = kValue.find("value");
  static constexpr std::string_view kEnded = "; expected end of input";
  static constexpr std::string_view kQuote = "; last read: '";
  const std::string& m = fault.message;
  const std::size_t from = m.find(kLine);
  if (from == std::string::npos) return std::move(fault.message);  // worded without a place
  const char* const begin = m.data() + from + kLine.size();
  const char* const end = m.data() + m.size();
  std::size_t line = 0;
  std::size_t column = 0;
  const auto l = std::from_chars(begin, end, line);
  if (l.ec != std::errc() ||
      !std::string_view(l.ptr, static_cast<std::size_t>(end - l.ptr)).starts_with(kColumn)) {
    return std::move(fault.message);
  }
  const auto c = std::from_chars(l.ptr + kColumn.size(), end, column);
  if (c.ec != std::errc()) return std::move(fault.message);
  if (line == 1 && column > p.head) column = p.at.column + (column - p.head);

  // The edits, in the order they stand in the message.
  struct Edit {
    std::size_t from;
    std::size_t to;
    std::string with;
  };
  std::vector<Edit> edits;
  const std::size_t placed = static_cast<std::size_t>(c.ptr - m.data());
  edits.push_back(
      {from + kLine.size(), placed, fmt::format("{}{}{}", p.at.lines + line, kColumn, column)});
  const bool in_list = p.in_list && fault.after_value &&
                       std::string_view(m).substr(placed).starts_with(kValue) &&
                       m.ends_with(kEnded);
  if (in_list) edits.push_back({placed + kContext, placed + kContext + 5, "array"});
  std::size_t quote = m.find(kQuote, placed);
  if (quote != std::string::npos) quote += kQuote.size();
  if (quote != std::string::npos && quote + fault.quote_size < m.size() &&
      m[quote + fault.quote_size] == '\'') {
    if (fault.quote_whole) {
      edits.push_back({quote, quote + std::min(p.head, fault.quote_size), quoted_as_read(p.lead)});
    }
    if (p.end != 0) {
      edits.push_back({quote + fault.quote_size, quote + fault.quote_size, std::string(1, p.end)});
    }
  }
  if (in_list) edits.push_back({m.size() - kEnded.size(), m.size(), "; expected ']'"});

  std::size_t size = m.size();
  for (const auto& e : edits) size += e.with.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (const auto& e : edits) {
    out.append(m, at, e.from - at).append(e.with);
    at = e.to;
  }
  return out.append(m, at);
}

// Where byte `k` of an element stands in the whole text. The bytes before it
// are white space or a valid value, whose strings hold no line break.
Position position_in(const Element& element, std::size_t k) {
  const std::string_view before(element.text.data(), k);
  const auto breaks = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  if (breaks == 0) return {element.at.lines, element.at.column + k};
  return {element.at.lines + breaks, k - before.rfind('\n') - 1};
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

  // An element as parsed: its value, when complete, and its fault, if any,
  // with the element to word it by once it is the one handed out; and what
  // of it a fault's quote at the start of the next one would take.
  struct Item {
    std::optional<ordered_json> value;
    std::string tail;
    bool whole = false;  // the whole element: the quote reaches further back
    std::optional<Fault> fault;
    Element failed;
  };

  // An element's value is handed out, as in the parse of the whole list,
  // when it is complete before the element's fault. A NUL byte outside a
  // string ends the parser's input, so an element that holds one is at
  // fault where the NUL stands; and an element opening with the first byte
  // of a byte-order mark, which the parser passes over at a text's start
  // only, is at fault at that byte.
  Item parse(Element& element) const {
    Piece piece = parse_piece(element.text, options_.members);
    const bool bom = element.text.starts_with(kBom[0]);
    Item item;
    if (piece.complete && !bom) {
      if (options_.prepare) options_.prepare(piece.value);
      item.value = std::move(piece.value);
    }
    if (piece.fault || bom || element.nul) {
      item.fault = piece.fault ? std::move(*piece.fault) : Fault{};
      item.failed = std::move(element);
      return item;
    }
    const std::size_t from = last_token_start(element.text);
    item.whole = from == std::string::npos;
    item.tail = element.text.substr(item.whole ? 0 : from, kOutsideTextMaxBytes) + element.end;
    return item;
  }

  // The fault of an element, worded as the parse of the whole list words it.
  // Where the element alone meets it as the list does, the message of its
  // own parse is moved into the list (see reword). Where the list meets it
  // at one byte that the element alone reads otherwise, that byte is parsed
  // behind a stand-in that sets the parser as the list does: a space where a
  // value is due, at a byte-order mark, a NUL or the element's end after
  // white space; an element where its value is complete, at a NUL after it.
  // Either way nothing is built but the message: the element's bytes before
  // the fault are at most scanned, for white space and line breaks.
  std::string word(const Element& element, Fault fault) const {
    const std::string& text = element.text;
    if (text.starts_with(kBom[0])) return stand_in(element, 0, " ");
    const std::size_t value = text.find_first_not_of(" \t\n\r");
    if (value == std::string::npos) return stand_in(element, text.size(), " ");
    if (text[value] == '\0') return stand_in(element, value, " ");
    if (fault.message.empty()) return stand_in(element, text.find('\0'), "[0");
    // The parser's quote begins at an element's first byte when a string or
    // a number begins there: the bytes before are not quoted then.
    const char first = text.front();
    if (first == '"' || first == '-' || (first >= '0' && first <= '9')) fault.quote_whole = false;
    const char end = fault.stop > text.size() ? element.end : '\0';
    return reword(std::move(fault), {0, element.at, lead_, true, end});
  }

  // The fault the list meets at byte `k` of an element (its end: the byte
  // after it), parsed behind `head`. Only at the element's first byte does
  // the message quote what comes before.
  std::string stand_in(const Element& element, std::size_t k, std::string_view head) const {
    std::string placed(head);
    placed += k < element.text.size() ? element.text[k] : element.end;
    Piece piece = parse_piece(placed, nullptr);
    if (!piece.fault) return "invalid JSON";  // not reached: the byte is at fault
    return reword(std::move(*piece.fault),
                  {head.size(), position_in(element, k), lead_, false, '\0'});
  }

  // Hands out one element's value, then its fault: nothing goes out after one.
  Result<void> hand(Item item) {
    if (item.value) on_item_(std::move(*item.value));
    if (item.fault) {
      fault_ = word(item.failed, std::move(*item.fault));
      return Err(*fault_);
    }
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
          if (parsed.elements.back().fault) {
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
    for (;;) {
      Element element{{}, in.position()};
      auto end = cut_element(in, element);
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
// what it found. A value at the text's first byte is the whole text. After
// white space or a byte-order mark it is parsed behind a space, where a mark
// is not a text's start, and a fault is moved to where it stands: parsed
// once, with one copy of a fault's message made.
Result<std::optional<ordered_json>> parse_value(Blocks& in, std::string_view before,
                                                const JsonOptions& options) {
  const Position at = in.position();
  const bool object = in.at < in.end && *in.at == '{';
  const bool alone = at.lines == 0 && at.column == 0;
  std::string text = alone ? "" : " ";
  in.rest(text);
  Piece piece = parse_piece(text, object ? options.members : nullptr);
  if (!piece.fault) return std::optional<ordered_json>(std::move(piece.value));
  if (alone) return Err(std::move(piece.fault->message));
  return Err(reword(std::move(*piece.fault), {1, at, before, false, '\0'}));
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
  if (!in.skip_space(&before) || *in.at != '[') return parse_value(in, before, options);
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
