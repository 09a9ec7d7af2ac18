/*
 * Builds the error texts that name an unexpected JSON value. describe picks a phrase from the
 * value's type, putting numbers and booleans in backticks and passing strings through
 * cut_outside_text and debug_quoted. invalid_type then joins that phrase with what the reader
 * expected.
 */
#include "core/json_read.h"

#include <cmath>

#include "core/text.h"

namespace qv::jr {

namespace {
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // A float whose text has no point or exponent gets ".0", so 3.0 shows as `3.0` and cannot be
  // taken for the integer `3`.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string:
      return "string " + debug_quoted(cut_outside_text(v.get_ref<const std::string&>()));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, const std::string& expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace qv::jr
