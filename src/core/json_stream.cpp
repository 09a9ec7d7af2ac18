#include "core/json_stream.h"

#include <algorithm>
#include <array>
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

// The stream's bytes, a block at a time: `at` to `end` is what is left of
// the block read last.
struct Blocks {
  explicit Blocks(std::streambuf* in) : in(in) {}

  // Whether a byte is there to read (reading the next block if needed).
  bool more() {
    if (at < end) return true;
    if (in == nullptr) return false;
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

  // Skips JSON's white space; false at the end of the stream.
  bool skip_space() {
    while (more()) {
      while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
      if (at < end) return true;
    }
    return false;
  }

  // What is left of the stream.
  std::string rest() {
    std::string out;
    while (more()) {
      out.append(at, end);
      at = end;
    }
    return out;
  }

  std::streambuf* in;
  std::array<char, 64 * 1024> block{};
  const char* at = nullptr;
  const char* end = nullptr;
};

// Cuts the next element of the array out of the text: its bytes up to the
// comma or bracket that ends it at the array's level (which it answers).
// Only strings and nesting are followed here; the element's own parse
// finds every other fault.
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
      }
      ++p;
    }
    element.append(start, p);
    in.at = p;
  }
  return Err(std::string(kListCut));
}

// Parses the elements on worker threads and hands them out in order on the
// calling thread, stopping at the first element in error.
class ElementParse {
 public:
  ElementParse(const std::function<void(ordered_json&&)>& on_item, const JsonOptions& options,
               unsigned workers)
      : on_item_(on_item), options_(options) {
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
  Result<void> add(std::string text) {
    if (fault_) return Err(*fault_);
    if (threads_.empty()) return hand(parse(text));
    batch_bytes_ += text.size();
    batch_.push_back(std::move(text));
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

  Result<ordered_json> parse(const std::string& text) const {
    auto parsed = options_.members != nullptr
                      ? parse_json_members<ordered_json>(text, *options_.members)
                      : parse_json_text<ordered_json>(text);
    if (parsed && options_.prepare) options_.prepare(*parsed);
    return parsed;
  }

  // Hands one element out, or keeps its fault: nothing goes out after one.
  Result<void> hand(Result<ordered_json> parsed) {
    if (!parsed) {
      fault_ = parsed.error();
      return Err(*fault_);
    }
    on_item_(std::move(*parsed));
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
      std::pair<std::size_t, std::vector<std::string>> job;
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
        for (const auto& text : job.second) parsed.elements.push_back(parse(text));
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

  // The elements of one batch, up to an exception from `prepare`.
  struct Parsed {
    std::vector<Result<ordered_json>> elements;
    std::exception_ptr thrown;
  };

  const std::function<void(ordered_json&&)>& on_item_;
  const JsonOptions& options_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable queued_;
  std::condition_variable parsed_;
  std::deque<std::pair<std::size_t, std::vector<std::string>>> queue_;
  std::map<std::size_t, Parsed> done_;
  std::size_t added_ = 0;
  std::size_t handed_ = 0;
  bool stopping_ = false;
  // The calling thread's own.
  std::vector<std::string> batch_;
  std::size_t batch_bytes_ = 0;
  std::optional<std::string> fault_;
};

// The elements after the opening bracket, up to the end of the stream.
Result<void> parse_elements(Blocks& in, ElementParse& elements) {
  if (!in.skip_space()) return Err(std::string(kListCut));
  if (*in.at == ']') {
    ++in.at;
  } else {
    for (;;) {
      std::string element;
      auto end = cut_element(in, element);
      if (!end) return Err(end.error());
      if (auto r = elements.add(std::move(element)); !r) return r;
      if (*end == ']') break;
    }
  }
  if (in.skip_space()) return Err(std::string(kAfterList));
  return Ok();
}

}  // namespace

Result<std::optional<ordered_json>> parse_json_array_items_side_by_side(
    std::istream& stream, const std::function<void(ordered_json&&)>& on_item, unsigned workers,
    const JsonOptions& options) {
  Blocks in(stream.rdbuf());
  const bool bom = in.skip_bom();
  if (!in.skip_space() || *in.at != '[') {
    std::string rest = (bom ? std::string(kBom) : std::string()) + in.rest();
    if (options.members == nullptr) return parse_json_array_items<ordered_json>(rest, on_item);
    auto value = parse_json_members<ordered_json>(rest, *options.members);
    if (!value) return std::move(value).take_error();
    return std::optional<ordered_json>(std::move(*value));
  }
  ++in.at;
  ElementParse elements(on_item, options, workers);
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
