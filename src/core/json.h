// JSON conventions: assembled objects use `json` (keys in ascending byte
// order), named records use `ordered_json` (declaration order). Every dump
// replaces invalid UTF-8 instead of throwing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// Parses without throwing; none on malformed input.
inline std::optional<json> parse_json(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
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
