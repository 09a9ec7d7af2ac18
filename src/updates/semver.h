// Semantic versions (SemVer 2.0.0): strict parsing, precedence and equality.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qv::updates {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // Every part compared, build metadata included.
  bool operator==(const SemVer&) const = default;
};

Result<SemVer> parse_semver(std::string_view text);
// Precedence: negative, zero or positive (build metadata ignored).
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace qv::updates
