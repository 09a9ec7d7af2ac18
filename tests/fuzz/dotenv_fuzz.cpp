// The `.env` grammar: every assignment read has a well-formed key, and
// written back as double-quoted lines the assignments read the same again.
#include "core/dotenv.h"
#include "fuzz_support.h"

using qv::fuzz::check;

namespace {

// The key alphabet the loop below enforces: ASCII letters, digits, underscore and dot. Which of
// these may start a key is checked separately, at the first character.
bool key_char(char c) {
  return c == '_' || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// Escapes only newline, tab, double quote and backslash. Every other byte, carriage return and NUL
// included, is copied as it is, so the round trip also demands that the parser keep such bytes
// inside quotes.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pairs = qv::parse_dotenv(std::string(qv::fuzz::text(data, size)));
  std::string written;
  for (const auto& [key, value] : pairs) {
    // A digit or a dot may not open a key, though both may follow later in it.
    check(!key.empty() && !(key[0] >= '0' && key[0] <= '9') && key[0] != '.',
          "a key that does not begin with a letter or _");
    for (char c : key) check(key_char(c), "a key with a character outside [A-Za-z0-9_.]");
    written += key + "=" + quoted(value) + "\n";
  }
  check(qv::parse_dotenv(written) == pairs, "assignments written back read differently");
  return 0;
}
