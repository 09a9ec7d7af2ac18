// JSON conventions: assembled objects use `json` (keys in ascending byte
// order), named records use `ordered_json` (declaration order). Every dump
// replaces invalid UTF-8 instead of throwing.
#pragma once

#include <cstddef>
#include <exception>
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
}  // namespace detail

// The one parse of outside JSON: the value, or the parser's description of
// the fault (kJsonTooDeep past the nesting limit). Never throws.
template <class J = json>
Result<J> parse_json_text(std::string_view text) {
  J value;
  detail::DepthLimitedSax<J> sax(value);
  bool ok = false;
  try {
    ok = J::sax_parse(text, &sax, J::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    sax.error = e.what();
  }
  if (ok) return value;
  return Err(sax.error.empty() ? std::string("invalid JSON") : std::move(sax.error));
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
