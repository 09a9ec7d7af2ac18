// The release manifest (updates/updater.cpp), the one JSON text of the
// release host: the first byte picks the running version and whether
// downgrades are allowed, the rest is the manifest. A refusal has a reason,
// a manifest nested past the JSON limit is refused with the reader's text
// (no tree of it is built, so no depth can crash the check for updates),
// and an offer is another version than the running one (a newer one without
// downgrades) with an http(s) package and the manifest kept as it was.
#include "core/text.h"
#include "fuzz_support.h"
#include "updates/updater.h"

using qv::fuzz::check;
using namespace qv::updates;

namespace {

constexpr const char* kRunning[] = {"0.2.52", "0.0.1", "1.0.0-beta.1", "9.9.9+build.7"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string current = kRunning[pick % std::size(kRunning)];
  const bool downgrades = (pick & 4) != 0;
  const std::string_view text = qv::fuzz::text(data + 1, size - 1);

  auto offer = read_release_manifest(text, current, downgrades);
  auto parsed = qv::parse_json_text<qv::ordered_json>(text);
  if (!parsed) {
    check(!offer, "a manifest that is not JSON was read");
    if (parsed.error() == qv::kJsonTooDeep) {
      check(offer.error() == qv::kJsonTooDeep, "a too deep manifest refused with another text");
    }
  }
  if (!offer) {
    check(!offer.error().empty(), "a manifest refused without a reason");
    return 0;
  }
  check(parsed && parsed->is_object(), "a manifest read that is not a JSON object");
  if (!*offer) return 0;

  const PendingUpdate& u = **offer;
  auto offered = parse_semver(u.metadata.version);
  auto running = parse_semver(current);
  check(offered && running, "an offer of a version that does not parse");
  if (downgrades) {
    check(!(*offered == *running), "the running version offered again");
  } else {
    check(compare_precedence(*offered, *running) > 0, "an offer that is not newer");
  }
  const std::string scheme = qv::to_lower_ascii(u.url.substr(0, u.url.find(':')));
  check(scheme == "http" || scheme == "https", "a package outside http(s)");
  check(u.metadata.current_version == current, "an offer for another running version");
  check(u.metadata.allow_downgrades == downgrades, "an offer with another downgrade rule");
  check(u.metadata.raw_json == *parsed, "an offer that does not keep its manifest");
  return 0;
}
