// The bug-report dialog's inputs: the bundle's argument record read from
// JSON, the file name slug and the screenshot records. A slug is a safe file
// name; every screenshot gets a distinct plain file name inside its folder,
// and its payload decodes strictly or the record is refused.
#include <set>

#include "bug_report/bundle.h"
#include "commands/args.h"
#include "core/base64.h"
#include "fuzz_support.h"

using qv::fuzz::check;
using namespace qv::bug_report;

namespace {

void check_plain_name(const std::string& name) {
  check(!name.empty() && name != "." && name != "..", "an empty or dot file name");
  check(name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
        "a file name that leaves its folder: " + name);
}

void check_slug(std::string_view text) {
  auto slug = file_name_slug(text);
  if (!slug) return;
  check_plain_name(*slug);
  for (char c : *slug) {
    bool ok = c == '-' || c == '.' || c == '_' || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    check(ok, "a slug with a character outside [A-Za-z0-9._-]: " + *slug);
  }
  // "-" is stripped before ".", so a "-" behind a stripped "." may remain.
  check(slug->front() != '.' && slug->back() != '.', "a slug that begins or ends with .: " + *slug);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qv::fuzz::text(data, size);
  check_slug(input);

  auto value = qv::parse_json_text(input);
  if (!value) return 0;
  qv::commands::Args args("create_bug_report_bundle", qv::commands::Payload{*value, false});
  auto in = args.required<CreateBugReportBundleInput>("input");
  if (!in) {
    check(!in.error().empty(), "a refusal without a reason");
    return 0;
  }
  check_slug(in->title);
  std::set<std::string> taken;
  std::size_t n = 0;
  for (const auto& image : in->clipboard_images) {
    ++n;
    auto bytes = qv::base64_decode_strict(image.bytes_base64);
    if (bytes) check(qv::base64_encode(*bytes) == image.bytes_base64, "non-canonical payload");
    const std::size_t before = taken.size();
    auto name = unique_file_name(taken, screenshot_file_name(image.filename, image.mime_type, n));
    check_plain_name(name);
    check(taken.size() == before + 1, "a screenshot name given twice: " + name);
  }
  return 0;
}
