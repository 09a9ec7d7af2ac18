// JSON conventions: assembled objects use `json` (keys in ascending byte
// order), named records use `ordered_json` (declaration order). Every dump
// replaces invalid UTF-8 instead of throwing.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    error = ex.what();
    return Base::parse_error(position, token, ex);
  }
  std::string error;

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error = kJsonTooDeep;
    return false;
  }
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
