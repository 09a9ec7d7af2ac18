#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv {

// Standard base64 with padding.
std::string base64_encode(const std::string& bytes);
// Strict decoding: none on any character outside the alphabet, bad padding
// or a length that is not a multiple of four.
std::optional<std::string> base64_decode(const std::string& text);
// The same, also refusing padding bits that are not zero (canonical form
// only), with a description of the fault: "Invalid input length.",
// "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte}, offset
// {i}." or "Invalid padding.".
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace qv
