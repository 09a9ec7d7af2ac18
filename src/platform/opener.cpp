/*
 * Hands addresses to xdg-open as a separate argument, and decides which links may leave the pages
 * at all.
 */
#include "platform/opener.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace qv::platform {

Result<ProcessOutput> open_with_system(const std::string& url) {
  return run_process({"xdg-open", url});
}

bool opened_by_system(std::string_view url) {
  // Text with no colon has no scheme and is refused.
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "mailto") return true;
  return (scheme == "http" || scheme == "https") && url.substr(colon + 1).starts_with("//");
}

}  // namespace qv::platform
