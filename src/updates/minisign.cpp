/*
 * Parses minisign public keys and signatures and checks a file against them with libsodium. The
 * parse functions split the file text into lines, base64-decode the payload line and cut it into
 * algorithm tag, key id and key or signature. The decode variants first undo an outer base64 layer
 * around the whole file. verify_minisign_file checks that the key ids match, verifies Ed25519 over
 * the file bytes or their BLAKE2b digest, then the global signature over signature plus trusted
 * comment. trusted_comment_has_token lets a caller require a word in that comment once it is
 * verified.
 */
#include "updates/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base64.h"
#include "core/text.h"

namespace qv::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a file: "\n"-separated, one final line feed allowed.
std::vector<std::string> file_lines(std::string_view text) {
  // Only one final line feed is removed, so a blank last line still counts as a line and fails the
  // line-count checks.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto lines = split(text, '\n');
  for (auto& l : lines) {
    // CRLF files are accepted by dropping the carriage return at the end of each line.
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  return lines;
}

bool sodium_ready() {
  // The static's initializer runs sodium_init once, thread-safely, and caches whether it
  // succeeded.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = file_lines(file_text);
  if (lines.size() != 2 || lines[0].rfind(kUntrusted, 0) != 0) {
    return Err("public key: expected an untrusted comment line and a key line");
  }
  auto raw = base64_decode_strict(lines[1]);
  if (!raw) return Err("public key: " + raw.error());
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key, copied out below
  // from offsets 2 and 10.
  if (raw->size() != 42) return Err("public key: wrong length");
  // Keys carry only "Ed"; the "ED" variant is accepted for signatures alone.
  if (raw->compare(0, 2, "Ed") != 0) return Err("public key: unsupported algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = file_lines(file_text);
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return Err(
        "signature: expected an untrusted comment, a signature, a trusted comment and a global "
        "signature");
  }
  auto raw = base64_decode_strict(lines[1]);
  if (!raw) return Err("signature: " + raw.error());
  // 74 bytes: a 2-byte tag, an 8-byte key id and a 64-byte signature.
  if (raw->size() != 74) return Err("signature: wrong length");
  MinisignSignature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return Err("signature: unsupported algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Everything after the prefix is kept, spaces included, since the global signature covers
  // exactly these bytes.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode_strict(lines[3]);
  if (!global) return Err("signature: global signature: " + global.error());
  if (global->size() != 64) return Err("signature: global signature: wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  // Whitespace around the outer base64 is trimmed; the inner lines are then decoded strictly by
  // the parse functions.
  auto text = base64_decode_strict(trim_view(base64_text));
  if (!text) return Err("public key: " + text.error());
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text) {
  auto text = base64_decode_strict(trim_view(base64_text));
  if (!text) return Err("signature: " + text.error());
  return parse_minisign_signature(*text);
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                  const std::string& path) {
  if (!sodium_ready()) return Err("cannot initialise libsodium");
  // A mismatched key id is refused before any file access or cryptographic work.
  if (sig.key_id != key.key_id) return Err("signature was made by a different key");
  // O_NOFOLLOW refuses a symlink at the file path.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(std::strerror(errno));
  // The size chooses among the branches below: an empty file is verified without mmap, which does
  // not accept a zero length.
  auto size = static_cast<std::size_t>(st.st_size);

  bool good = false;
  if (sig.prehashed) {
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with the 64-byte maximum output, the digest that the "ED" form signs.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // Interrupted reads are retried, and a read of 0 bytes marks the end of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(std::strerror(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    good = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest,
                                       key.key.data()) == 0;
  } else if (size == 0) {
    good = crypto_sign_verify_detached(sig.signature.data(), nullptr, 0, key.key.data()) == 0;
  } else {
    // A private read-only mapping lets the whole file be passed to the verifier as one message.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return Err(std::strerror(errno));
    good = crypto_sign_verify_detached(sig.signature.data(), static_cast<unsigned char*>(map), size,
                                       key.key.data()) == 0;
    ::munmap(map, size);
  }
  if (!good) return Err("signature verification failed");

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // altering either one fails here.
  std::vector<unsigned char> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return Err("trusted comment verification failed");
  }
  return Ok();
}

bool trusted_comment_has_token(const MinisignSignature& sig, std::string_view token) {
  std::string_view s = sig.trusted_comment;
  std::size_t i = 0;
  // Splits on spaces and tabs only and matches whole words, so the token "version:1.2" does not
  // match the word "version:1.2.3".
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i && s.substr(i, j - i) == token) return true;
    i = j;
  }
  return false;
}

}  // namespace qv::updates
