// The base64 decoders: the strict one accepts only canonical text, so what it
// accepts encodes back to the same text; the lenient one accepts at least
// what the strict one does, with the same bytes; and every byte string
// round-trips through the encoder.
#include "core/base64.h"
#include "fuzz_support.h"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(qv::fuzz::text(data, size));

  auto strict = qv::base64_decode_strict(input);
  auto lenient = qv::base64_decode(input);
  if (strict) {
    check(qv::base64_encode(*strict) == input, "strict decoding accepted non-canonical text");
    check(lenient.has_value() && *lenient == *strict, "the two decoders disagree");
  } else {
    check(!strict.error().empty(), "a refusal without a reason");
  }
  if (lenient) check(lenient->size() * 4 <= input.size() * 3, "decoded more bytes than possible");

  auto encoded = qv::base64_encode(input);
  auto back = qv::base64_decode_strict(encoded);
  check(back && *back == input, "encoded bytes do not decode back");
  return 0;
}
