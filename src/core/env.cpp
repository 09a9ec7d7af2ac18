/*
 * Reads environment variables through getenv and derives typed values from them: text only when it
 * is valid UTF-8, on/off switches, trimmed non-empty values, unsigned numbers and paths. Writes go
 * through setenv and unsetenv. It also parses 16-bit ids in decimal or with a "0x" hexadecimal
 * prefix.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/text.h"

namespace qv {

std::optional<std::string> env_raw(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const std::string& name) {
  auto v = env_raw(name);
  // A set variable that is not valid UTF-8 is treated as unset.
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool flag_value_on(const std::string& value) {
  // " Yes " becomes "yes" and is on; "on", "2" and an empty value are off.
  std::string v = to_lower_ascii(trim(value));
  return v == "1" || v == "true" || v == "yes";
}

bool env_flag(const std::string& name) {
  auto v = env_text(name);
  return v && flag_value_on(*v);
}

std::optional<std::string> env_nonempty(const std::string& name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return trimmed_non_empty(*v);
}

std::optional<std::uint64_t> env_number(const std::string& name) {
  auto v = env_nonempty(name);
  if (!v) return std::nullopt;
  auto n = parse_u64(*v);
  if (!n) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

std::optional<std::string> env_path(const std::string& name) {
  // Uses `env_raw`, so a path need not be valid UTF-8; only the blank check trims, and the value
  // returned is untrimmed.
  auto v = env_raw(name);
  if (!v || trim_view(*v).empty()) return std::nullopt;
  return v;
}

void env_set(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void env_unset(const std::string& name) {
  ::unsetenv(name.c_str());
}

}  // namespace qv

namespace qv {

std::optional<std::uint16_t> parse_u16_text(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  int base = 10;
  std::string_view digits = t;
  // The prefix is recognised only after trimming; "0x" alone leaves no digits and gives none.
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      // Signs, inner spaces and any other character give none: "+1" and "1 2" are refused.
      return std::nullopt;
    }
    v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    // Checked after every digit, so the value never exceeds 0xFFFF by more than one step: "65535"
    // passes, "0x10000" (65536) gives none.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> parse_env_u16(const std::string& name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  // Invalid UTF-8 in the variable gives none, the same as unset.
  return parse_u16_text(*v);
}

}  // namespace qv
