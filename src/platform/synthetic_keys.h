// Our own keystrokes (the paste chord) reach every key listener of the
// desktop, ours included; the modifier listener must not take them for the
// user's. The sender marks the time it sends them.
#pragma once

#include <chrono>

namespace qv::platform {

// Held while the paste chord is being sent.
class SyntheticKeysScope {
 public:
  SyntheticKeysScope();
  ~SyntheticKeysScope();
  SyntheticKeysScope(const SyntheticKeysScope&) = delete;
  SyntheticKeysScope& operator=(const SyntheticKeysScope&) = delete;
};

// True while a chord is sent and for 50 ms after (its events arrive late).
bool synthetic_keys_active(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace qv::platform
