// JSON conventions: assembled objects use `json` (keys in ascending byte
// order), named records use `ordered_json` (declaration order). Every dump
// replaces invalid UTF-8 instead of throwing.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline std::string dump(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}
inline std::string dump(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
inline std::string dump_pretty(const json& v) {
  return v.dump(2, ' ', false, json::error_handler_t::replace);
}

// The deepest nesting of arrays and objects accepted from outside. Copies
// and dumps of a value recurse once per level, so every outside text goes
// through parse_json_text and no value deeper than this is ever built.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr const char* kJsonTooDeep = "JSON nested deeper than 256 levels";

namespace detail {
// The library's tree builder, stopped at the first container past the limit.
template <class J>
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit DepthLimitedSax(J& root) : Base(root, false) {}
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() {
    leave();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    leave();
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    error = ex.what();
    return Base::parse_error(position, token, ex);
  }
  std::string error;

 protected:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error = kJsonTooDeep;
    return false;
  }
  void leave() { --depth_; }

 private:
  std::size_t depth_ = 0;
};

// Runs a SAX parse of outside text: none, or the parser's description of
// the fault.
template <class J, class Sax>
Result<void> run_sax(std::string_view text, Sax& sax) {
  bool ok = false;
  try {
    ok = J::sax_parse(text, &sax, J::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    sax.error = e.what();
  }
  if (ok) return Ok();
  return Err(sax.error.empty() ? std::string("invalid JSON") : std::move(sax.error));
}
}  // namespace detail

// The one parse of outside JSON: the value, or the parser's description of
// the fault (kJsonTooDeep past the nesting limit). Never throws.
template <class J = json>
Result<J> parse_json_text(std::string_view text) {
  J value;
  detail::DepthLimitedSax<J> sax(value);
  if (auto r = detail::run_sax<J>(text, sax); !r) return std::move(r).take_error();
  return value;
}

// The members of an object that a reader uses: each by name, with the
// members used of its own value when that is to be an object too (none:
// the value is used as it is, a text, number or boolean).
struct JsonMembers {
  struct Member {
    std::string_view key;
    const JsonMembers* members = nullptr;
  };
  std::span<const Member> list;

  const Member* find(std::string_view key) const {
    for (const Member& m : list) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }
};

namespace detail {
// The library's tree builder given only the members a reader uses: others
// are parsed (and checked, nesting limit included) but never built. A used
// member whose value is not of the kind it is used as, an array or object
// where a plain value is read or anything but an object where members are,
// stays present with null: its reader takes it as absent either way.
template <class J>
class KeptMembersSax : public DepthLimitedSax<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;
  using Depth = DepthLimitedSax<J>;

 public:
  KeptMembersSax(J& root, const JsonMembers& top) : Depth(root), next_(&top) {}

  bool null() {
    return leaf([&] { return Base::null(); });
  }
  bool boolean(bool v) {
    return leaf([&] { return Base::boolean(v); });
  }
  bool number_integer(typename J::number_integer_t v) {
    return leaf([&] { return Base::number_integer(v); });
  }
  bool number_unsigned(typename J::number_unsigned_t v) {
    return leaf([&] { return Base::number_unsigned(v); });
  }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return leaf([&] { return Base::number_float(v, s); });
  }
  bool string(typename J::string_t& v) {
    return leaf([&] { return Base::string(v); });
  }
  bool binary(typename J::binary_t& v) {
    return leaf([&] { return Base::binary(v); });
  }
  bool key(typename J::string_t& k) {
    if (skip_depth_ > 0) return true;
    const JsonMembers::Member* m = open_.back()->find(k);
    if (m == nullptr) {
      drop_next_ = true;
      return true;
    }
    next_ = m->members;
    return Base::key(k);
  }
  bool start_object(std::size_t n) {
    if (!Depth::enter()) return false;
    if (skipping()) return true;
    if (next_ == nullptr) return skip_as_null();
    open_.push_back(std::exchange(next_, nullptr));
    return Base::start_object(n);
  }
  bool end_object() {
    if (leave_skipped()) return true;
    open_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t) {
    if (!Depth::enter()) return false;
    if (skipping()) return true;
    return skip_as_null();
  }
  bool end_array() { return leave_skipped(); }

 private:
  // Inside a value that is not kept, or at the start of one (which it
  // then enters).
  bool skipping() {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (!drop_next_) return false;
    drop_next_ = false;
    skip_depth_ = 1;
    return true;
  }
  bool skip_as_null() {
    next_ = nullptr;
    skip_depth_ = 1;
    return Base::null();
  }
  // True at the end of a container that is not kept.
  bool leave_skipped() {
    Depth::leave();
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    return true;
  }
  template <class F>
  bool leaf(F&& build) {
    if (skip_depth_ > 0) return true;
    if (drop_next_) {
      drop_next_ = false;
      return true;
    }
    if (std::exchange(next_, nullptr) != nullptr) return Base::null();
    return build();
  }

  const JsonMembers* next_;  // what the next value is read as, when an object
  std::vector<const JsonMembers*> open_;
  std::size_t skip_depth_ = 0;
  bool drop_next_ = false;
};
}  // namespace detail

// Parses outside JSON like parse_json_text, but builds of an object only the
// members `members` names (see KeptMembersSax), so text that no reader uses
// costs no memory. Anything but an object gives null.
template <class J = json>
Result<J> parse_json_members(std::string_view text, const JsonMembers& members) {
  J value;
  detail::KeptMembersSax<J> sax(value, members);
  if (auto r = detail::run_sax<J>(text, sax); !r) return std::move(r).take_error();
  return value;
}

namespace detail {
// Builds each element of a top-level array on its own tree, hands it out and
// drops it; any other top-level value is built whole.
template <class J>
class ArrayItemsSax {
  using Dom = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit ArrayItemsSax(const std::function<void(J&&)>& on_item) : on_item_(on_item) {}

  bool null() {
    return leaf([](Dom& d) { return d.null(); });
  }
  bool boolean(bool v) {
    return leaf([&](Dom& d) { return d.boolean(v); });
  }
  bool number_integer(number_integer_t v) {
    return leaf([&](Dom& d) { return d.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return leaf([&](Dom& d) { return d.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& text) {
    return leaf([&](Dom& d) { return d.number_float(v, text); });
  }
  bool string(string_t& v) {
    return leaf([&](Dom& d) { return d.string(v); });
  }
  bool binary(binary_t& v) {
    return leaf([&](Dom& d) { return d.binary(v); });
  }
  bool key(string_t& k) { return dom_->key(k); }
  bool start_object(std::size_t n) { return open() && begin_item() && dom_->start_object(n); }
  bool end_object() { return close(dom_->end_object()); }
  bool start_array(std::size_t n) {
    if (depth_ == 0) {
      array_ = true;
      ++depth_;
      return true;
    }
    return open() && begin_item() && dom_->start_array(n);
  }
  bool end_array() {
    if (array_ && depth_ == 1) {
      --depth_;
      return true;
    }
    return close(dom_->end_array());
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    return false;
  }

  std::string error;
  bool array_ = false;
  J root;  // the top-level value when it is not an array

 private:
  bool open() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error = kJsonTooDeep;
    return false;
  }
  // A value starting at the top level or as an element of the top array
  // gets a tree of its own.
  bool begin_item() {
    if (depth_ == 1 + (array_ ? 1 : 0) && !dom_) {
      item_ = J();
      dom_.emplace(array_ ? item_ : root, false);
    }
    return true;
  }
  bool close(bool ok) {
    --depth_;
    if (array_ && depth_ == 1) finish_item();
    return ok;
  }
  template <class F>
  bool leaf(F&& f) {
    bool alone = !dom_;
    if (alone) {
      item_ = J();
      dom_.emplace(array_ ? item_ : root, false);
    }
    bool ok = f(*dom_);
    if (alone && array_) finish_item();
    return ok;
  }
  void finish_item() {
    dom_.reset();
    on_item_(std::move(item_));
    item_ = J();
  }

  const std::function<void(J&&)>& on_item_;
  std::optional<Dom> dom_;
  J item_;
  std::size_t depth_ = 0;
};
}  // namespace detail

// Parses outside JSON like parse_json_text, but when the value is an array
// each element goes to `on_item` as soon as it is complete and none is kept,
// so a long list never exists whole as a tree. Answers none for an array,
// the value itself for anything else. A fault found after some elements
// were handed out still fails the whole parse.
template <class J = json>
Result<std::optional<J>> parse_json_array_items(std::string_view text,
                                                const std::function<void(J&&)>& on_item) {
  detail::ArrayItemsSax<J> sax(on_item);
  if (auto r = detail::run_sax<J>(text, sax); !r) return std::move(r).take_error();
  if (sax.array_) return std::optional<J>();
  return std::optional<J>(std::move(sax.root));
}

// The same without the description; none on malformed input.
inline std::optional<json> parse_json(std::string_view text) {
  auto v = parse_json_text<json>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// An optional value as JSON: the value, or null.
template <class T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// True for a JSON number that is a non-negative integer (as a u64 would read it).
inline bool is_non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<long long>() >= 0;
  return false;
}

}  // namespace qv
