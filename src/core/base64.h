#pragma once

#include <optional>
#include <string>

namespace qv {

// Standard base64 with padding.
std::string base64_encode(const std::string& bytes);
// Strict decoding: none on any character outside the alphabet, bad padding
// or a length that is not a multiple of four.
std::optional<std::string> base64_decode(const std::string& text);

}  // namespace qv
