/*
 * Parses semantic version strings strictly and orders them by precedence. parse_semver cuts build
 * metadata off at the first '+' and the pre-release off at the first '-' of what remains. It then
 * requires exactly three numeric parts without leading zeros and checks each dotted identifier.
 * compare_precedence compares the three numbers, then the pre-release identifiers one by one, and
 * ignores build metadata.
 */
#include "updates/semver.h"

#include <fmt/format.h>

#include "core/text.h"

namespace qv::updates {

namespace {

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::uint64_t> number(std::string_view s, std::string_view text) {
  // A lone "0" is allowed, while "01" is refused.
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) {
    return Err(fmt::format("invalid version number in '{}'", text));
  }
  auto v = parse_u64(s);
  if (!v) return Err(fmt::format("version number too large in '{}'", text));
  return *v;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // '+' is split off first so a '-' inside build metadata is not taken for the pre-release start:
  // "1.0.0+a-b" has build "a-b" and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first '-' starts the pre-release; later dashes stay in its identifiers, so
  // "1.0.0-rc-1" has the one identifier "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return Err(fmt::format("'{}' is not a semantic version", text));
  std::uint64_t* slots[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(nums[static_cast<std::size_t>(i)], text);
    if (!n) return std::move(n).take_error();
    *slots[i] = *n;
  }
  if (has_pre) {
    for (auto& id : split(pre, '.')) {
      // Empty identifiers fail is_identifier; numeric pre-release identifiers may not have leading
      // zeros, while build identifiers may.
      if (!is_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) {
        return Err(fmt::format("invalid pre-release in '{}'", text));
      }
      v.pre.push_back(id);
    }
  }
  if (has_build) {
    for (auto& id : split(build, '.')) {
      if (!is_identifier(id)) return Err(fmt::format("invalid build metadata in '{}'", text));
      v.build.push_back(id);
    }
  }
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without pre-release ranks above one with.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = is_numeric(x);
    bool yn = is_numeric(y);
    if (xn && yn) {
      // Compare by length first: no leading zeros, and no overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      // Alphanumeric identifiers compare byte by byte in ASCII order.
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal the longer list ranks higher, so 1.0.0-alpha ranks below
  // 1.0.0-alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace qv::updates
