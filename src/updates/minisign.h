// Minisign signatures with libsodium: the public key and signature files
// parsed strictly, Ed25519 over the file ("Ed") or over its BLAKE2b-512
// ("ED"), then the global signature over the signature and trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qv::updates {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The text of a key or signature file (not base64).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);
// The same from base64 of the file, as the updater configuration and the
// release manifest carry them.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text);

// Verifies the file at `path` (streamed for "ED", mapped for "Ed").
Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::string& path);

// True when the whitespace-separated `token` occurs in the trusted comment.
bool trusted_comment_has_token(const MinisignSignature& sig, std::string_view token);

}  // namespace qv::updates
