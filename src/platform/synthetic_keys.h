// Our own keystrokes (the paste chord) reach every key listener of the
// desktop, ours included; the modifier listener must not take them for the
// user's. The sender marks the time it sends them, and brackets them on the
// X server with a root-window property set before and deleted after: the
// listener sees both changes in order with the key events, however late it
// reads them.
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

// The root-window property that brackets our keystrokes on the server.
inline constexpr const char* kSyntheticKeysProperty = "_QUILLOVOX_SYNTHETIC_KEYS";

// True while a chord is sent and for 50 ms after (its events arrive late).
bool synthetic_keys_active(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace qv::platform
