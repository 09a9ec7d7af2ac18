// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Trims Unicode-agnostic ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Unicode's full lower-case mapping (root locale: "ÜBER" becomes "über");
// invalid UTF-8 sequences become U+FFFD.
std::string to_lower_unicode(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s);
// The text trimmed, or none when nothing is left.
std::optional<std::string> trimmed_non_empty(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// The text in double quotes with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, else \u{hex}), as a debug rendering shows it.
std::string debug_quoted(std::string_view s);
// Longest piece of outside text repeated into a log line, an error text or
// an answer.
inline constexpr std::size_t kOutsideTextMaxBytes = 4096;
// The text itself when it fits, else its first kOutsideTextMaxBytes bytes
// (fewer, to end on a UTF-8 character boundary) followed by "…".
std::string cut_outside_text(std::string_view s);
// Unicode white space: the ASCII controls 9 to 13, the space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);
// The code point at s[i] and its length in bytes (length 0 when invalid).
std::pair<char32_t, std::size_t> utf8_code_point_at(std::string_view s, std::size_t i);
// Trims Unicode white space at both ends (invalid UTF-8 is kept as it is).
std::string_view trim_unicode_view(std::string_view s);
std::string trim_unicode(std::string_view s);
// Parses an unsigned decimal integer, with an optional leading '+'.
std::optional<unsigned long long> parse_u64(std::string_view s);

}  // namespace qv
