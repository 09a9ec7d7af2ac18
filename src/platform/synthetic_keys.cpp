/*
 * Tracks whether the paste chord of this process is being sent or has just been sent. A scope
 * object raises a shared counter, and its destructor records the end time, so
 * `synthetic_keys_active` can answer from any thread without locks.
 */
#include "platform/synthetic_keys.h"

#include <atomic>

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAfterglow = std::chrono::milliseconds(50);

std::atomic<int> g_active{0};
std::atomic<Clock::rep> g_ended{0};
std::atomic<bool> g_ever{false};

}  // namespace

SyntheticKeysScope::SyntheticKeysScope() {
  g_active.fetch_add(1);
}

SyntheticKeysScope::~SyntheticKeysScope() {
  // The end time and the flag are stored before the count drops, so a reader that sees zero active
  // scopes also sees this end time.
  g_ended.store(Clock::now().time_since_epoch().count());
  g_ever.store(true);
  g_active.fetch_sub(1);
}

bool synthetic_keys_active(Clock::time_point now) {
  if (g_active.load() > 0) return true;
  // Without any finished scope, an end time of zero would be read as a scope that ended at the
  // clock's epoch.
  if (!g_ever.load()) return false;
  Clock::time_point ended{Clock::duration(g_ended.load())};
  // The bound is inclusive: 30 ms after the end gives true, 60 ms gives false.
  return now - ended <= kAfterglow;
}

}  // namespace qv::platform
