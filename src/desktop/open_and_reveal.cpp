/*
 * Validates a web address or a file path and hands it to xdg-open, waiting only a bounded time.
 * open_external_url trims the address and checks its scheme before calling run_opener.
 * reveal_in_file_manager checks that the path exists and makes it absolute, then asks the platform
 * to show the item selected; when that fails it opens the containing folder through run_opener.
 * run_opener turns a failed launch, or an unsuccessful finish within the limit, into an error
 * worded by the caller's two format strings; a failure after the limit is only logged.
 */
#include "desktop/open_and_reveal.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/file_manager.h"

namespace qv::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTarget = "app_lib";
// Longest wait for xdg-open; a process still running by then answers as a success.
constexpr auto kOpenerLimit = 2s;
constexpr auto kShowItemsLimit = 3s;

// The exit code when it is non-negative, else the process's own status text, such as one for a
// signal.
std::string status_number(const ProcessOutput& out) {
  return out.exit_code >= 0 ? std::to_string(out.exit_code) : out.status_text();
}

// xdg-open with one argument; none when it finished well or still runs.
// `start_text` and `status_text` word the failures.
Result<void> run_opener(const std::string& target, const char* start_text,
                        const char* status_text) {
  // An error here means the process never started; an empty value means it outlived the limit;
  // otherwise the value holds the finished output. The callback sees a process that ends after the
  // limit.
  auto ran = run_process_within({"xdg-open", target}, kOpenerLimit, [](const ProcessOutput& out) {
    if (!out.success()) log::warn(kTarget, "xdg-open ended late with {}", out.status_text());
  });
  // Each format string has one {} slot, filled with the launch error or the exit status.
  if (!ran) return Err(fmt::format(fmt::runtime(start_text), ran.error()));
  if (*ran && !(*ran)->success()) {
    return Err(fmt::format(fmt::runtime(status_text), status_number(**ran)));
  }
  return Ok();
}

// The absolute form, so a file named like an option is never read as one;
// trailing separators go, so a folder's parent is its real parent.
fs::path absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  // If the absolute form cannot be built, the path is used exactly as given.
  if (ec) p = fs::path(path);
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

Result<void> open_external_url(const std::string& url) {
  std::string trimmed = trim(url);
  if (trimmed.empty()) return Err("URL is empty");
  std::string lower = to_lower_ascii(trimmed);
  // rfind at position 0 is a prefix test on the lower-cased copy, while the trimmed text with its
  // original case is what gets opened.
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
    return Err("Only http/https URLs are allowed");
  }
  return run_opener(trimmed, "Failed to launch URL: {}", "Failed to open URL (exit status: {})");
}

Result<void> reveal_in_file_manager(const std::string& path) {
  std::string trimmed = trim(path);
  if (trimmed.empty()) return Err("Path is empty");
  std::error_code ec;
  // An error while checking reads as missing, as does a dangling symlink.
  if (!fs::exists(trimmed, ec)) return Err("Path does not exist");
  fs::path absolute = absolute_path(trimmed);
  auto uri = platform::file_uri(absolute.string());
  // Without a file URI, or when no file manager answers, the code falls through to opening the
  // folder.
  if (uri) {
    auto shown = platform::show_item_in_file_manager(*uri, kShowItemsLimit);
    if (shown) return Ok();
    log::info(kTarget, "No file manager to show {}: {}; opening its folder", *uri, shown.error());
  }
  fs::path folder = absolute.has_parent_path() ? absolute.parent_path() : absolute;
  return run_opener(folder.string(), "Failed to reveal path: {}",
                    "Failed to reveal path (exit status: {})");
}

}  // namespace qv::desktop
