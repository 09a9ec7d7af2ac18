/*
 * Encodes and decodes standard base64 with "=" padding. Encoding packs each three bytes into 24
 * bits and emits four 6-bit symbols, padding a short tail. Strict decoding checks the length, each
 * symbol, the position of padding and that bits left unused by padding are zero, answering a fault
 * text; the lenient form turns any fault into none.
 */
#include "core/base64.h"

#include <fmt/format.h>

namespace qv {

namespace {
// A symbol's index is its 6-bit value; `value_of` is the inverse, giving -1 for any other
// character.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(const std::string& bytes) {
  std::string out;
  // Four symbols per started group of three bytes: 5 bytes reserve (7 / 3) * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // `i + 2 < size` stops before a tail of one or two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Example: "ab" leaves rest 2, v = 0x616200, symbols 24, 22, 8 give "YWI" and then "=", so
  // "YWI="; "a" gives "YQ==".
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode_strict(std::string_view text) {
  // Empty text passes every check and decodes to an empty string.
  if (text.size() % 4 != 0) return Err("Invalid input length.");
  auto symbol = [&](size_t i) {
    return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i);
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, at its end.
        if (!last || k < 2) return Err(symbol(i + k));
        v[k] = 0;
        ++pad;
      } else {
        // A real symbol after padding, as in "ab=c", is refused.
        if (pad > 0) return Err("Invalid padding.");
        v[k] = value_of(c);
        if (v[k] < 0) return Err(symbol(i + k));
      }
    }
    // The bits below the last symbol that padding leaves unused must be zero.
    if ((pad == 2 && (v[1] & 0x0F) != 0) || (pad == 1 && (v[2] & 0x03) != 0)) {
      // The last real symbol sits before the padding: offset i + 1 with two pads, i + 2 with one.
      size_t at = i + 3 - static_cast<size_t>(pad);
      return Err(fmt::format("Invalid last symbol {}, offset {}.",
                             static_cast<unsigned char>(text[at]), at));
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    // One pad yields two bytes, two pads one byte, none three.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
  auto r = base64_decode_strict(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace qv
