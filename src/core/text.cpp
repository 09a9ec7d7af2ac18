/*
 * Text helpers over UTF-8 byte strings. utf8_sequence_length validates one sequence (lead byte
 * range, continuation bytes, overlong forms, surrogates, the U+10FFFF limit) and is shared by
 * validation, lossy repair, code point decoding and Unicode trimming; decode_at trusts a length it
 * returned. ASCII helpers work byte by byte and leave bytes of 0x80 and above untouched.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <limits>

namespace qv {

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string to_lower_unicode(std::string_view s) {
  auto text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string out;
  // The root locale applies no language-specific rules such as Turkish dotted and dotless i.
  text.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) {
  return std::string(trim_view(s));
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change; UTF-8 bytes are all 0x80 or above and pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned int cp;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, 0x80 to 0xBF are continuation bytes,
  // and 0xF5 and above would pass U+10FFFF, so all of them fall to the invalid branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms: E0 80 80 decodes to 0, below 0x800.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // UTF-16 surrogate halves are not characters.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // One U+FFFD per bad byte, then decoding resumes at the next byte: a two-byte prefix of a
      // three-byte sequence gives two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string cut_outside_text(std::string_view s) {
  if (s.size() <= kOutsideTextMaxBytes) return std::string(s);
  size_t end = kOutsideTextMaxBytes;
  // Back off continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 9 && cp <= 13) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {
// The code point of the valid sequence at s[i] of length n.
char32_t decode_at(std::string_view s, size_t i, size_t n) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i);
  char32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}
}  // namespace

std::pair<char32_t, std::size_t> utf8_code_point_at(std::string_view s, std::size_t i) {
  // An index at or past the end gives {0, 0}, like an invalid sequence.
  size_t n = i < s.size() ? utf8_sequence_length(s, i) : 0;
  return {n == 0 ? 0 : decode_at(s, i, n), n};
}

std::string_view trim_unicode_view(std::string_view s) {
  // From the front: skip whole white-space characters.
  size_t start = 0;
  while (start < s.size()) {
    size_t n = utf8_sequence_length(s, start);
    // Stops at the first invalid byte, so an invalid prefix is kept.
    if (n == 0 || !is_unicode_space(decode_at(s, start, n))) break;
    start += n;
  }
  // From the back: find the start of the last character each time.
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    // Walks back over at most three continuation bytes, never below `start`; the sequence found
    // must end exactly at `end`, else the tail is invalid and trimming stops.
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    size_t n = utf8_sequence_length(s, begin);
    if (n != end - begin || !is_unicode_space(decode_at(s, begin, n))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string trim_unicode(std::string_view s) {
  return std::string(trim_unicode_view(s));
}

std::optional<std::string> trimmed_non_empty(std::string_view s) {
  auto t = trim_view(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Running to s.size() emits the last piece: "" gives [""], "a,,b" gives ["a", "", "b"], and "a,"
  // ends with an empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<unsigned long long> parse_u64(std::string_view s) {
  // Only one '+' is stripped; "+" alone, white space and '-' all give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // v * 10 + d fits exactly when v <= (max - d) / 10. For 18446744073709551616, v is
    // 1844674407370955161 before the last digit 6 and the bound is 1844674407370955160, so it
    // fails; with a last digit 5 the bound equals v and the maximum is returned.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 32 || c == 127) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace qv
