// The minisign key and signature files: any text parses or is refused with a
// reason, and the base64 forms the configuration and the manifest carry read
// exactly as the text itself.
#include "core/base64.h"
#include "fuzz_support.h"
#include "updates/minisign.h"

using qv::fuzz::check;
using namespace qv::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qv::fuzz::text(data, size);
  const std::string b64 = qv::base64_encode(std::string(input));

  auto key = parse_minisign_public_key(input);
  auto key_b64 = decode_minisign_public_key(b64);
  check(static_cast<bool>(key) == static_cast<bool>(key_b64),
        "key text and its base64 read differently");
  if (key) {
    check(key->key == key_b64->key && key->key_id == key_b64->key_id, "key differs via base64");
  } else {
    check(!key.error().empty(), "a key refused without a reason");
  }

  auto sig = parse_minisign_signature(input);
  auto sig_b64 = decode_minisign_signature(b64);
  check(static_cast<bool>(sig) == static_cast<bool>(sig_b64),
        "signature text and its base64 read differently");
  if (sig) {
    check(sig->signature == sig_b64->signature && sig->trusted_comment == sig_b64->trusted_comment,
          "signature differs via base64");
    check(sig->trusted_comment.find('\n') == std::string::npos, "a trusted comment spanning lines");
    (void)trusted_comment_has_token(*sig, "version:1.0.0");
  } else {
    check(!sig.error().empty(), "a signature refused without a reason");
  }
  return 0;
}
