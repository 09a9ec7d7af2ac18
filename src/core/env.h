// Environment variables and the switches read from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

// The raw value, or none when unset.
std::optional<std::string> env_raw(const std::string& name);
// The value when set and valid UTF-8 text.
std::optional<std::string> env_text(const std::string& name);
// A switch is on when its trimmed, lower-cased value is "1", "true" or "yes".
bool env_flag(const std::string& name);
bool flag_value_on(const std::string& value);
// The trimmed value, or none when unset, not text, or blank.
std::optional<std::string> env_nonempty(const std::string& name);
// `env_nonempty` parsed as an unsigned 64-bit decimal integer ("+" allowed).
std::optional<std::uint64_t> env_number(const std::string& name);
// A path variable counts only when its trimmed value is not empty; it is
// then used exactly as set.
std::optional<std::string> env_path(const std::string& name);

void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);

}  // namespace qv

namespace qv {
// A 16-bit id from a variable: trimmed; "0x"/"0X" selects hexadecimal;
// none when unset, empty or not a valid u16.
std::optional<std::uint16_t> parse_env_u16(const std::string& name);
std::optional<std::uint16_t> parse_u16_text(const std::string& text);
}  // namespace qv
