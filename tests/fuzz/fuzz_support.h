// What every fuzz target shares: the input as text, and the one way a broken
// invariant is reported (a message, then abort, which libFuzzer records as a
// crash with its input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"

namespace qv::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::abort();
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Log lines are still formatted (the inputs reach them) but go nowhere.
inline const bool kQuietLog = [] {
  log::Config config;
  config.level = log::Level::Trace;
  config.console = log::Console::None;
  log::init(config);
  return true;
}();

}  // namespace qv::fuzz
