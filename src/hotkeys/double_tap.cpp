/*
 * Tracks each modifier pair on its own. A press marks the pair down and the first release stamps
 * its time. A second release within kDoubleTapWindow, with no key pressed in between, answers the
 * pair's name and clears the stamp, so a third tap starts a new pair.
 */
#include "hotkeys/double_tap.h"

namespace qv::hotkeys {

std::optional<std::string> DoubleTapDetector::on_modifier_change(int key_code, std::uint64_t flags,
                                                                 Clock::time_point now) {
  Tap* tap = nullptr;
  std::uint64_t bit = 0;
  const char* name = nullptr;
  if (key_code == kShiftLeft || key_code == kShiftRight) {
    tap = &shift_;
    bit = kShiftFlag;
    name = "shift";
  } else if (key_code == kControlLeft || key_code == kControlRight) {
    tap = &ctrl_;
    bit = kControlFlag;
    name = "ctrl";
  } else {
    // Any other code, kOtherModifier included, interrupts both pairs.
    on_key_press();
    return std::nullopt;
  }
  // The flag covers both keys of a pair. Holding left Shift while tapping right Shift therefore
  // keeps the pair down until both keys are up.
  if ((flags & bit) != 0) {
    tap->down = true;
    return std::nullopt;
  }
  if (!tap->down) return std::nullopt;
  tap->down = false;
  if (tap->last_release && !tap->interrupted && now - *tap->last_release <= kDoubleTapWindow) {
    tap->last_release.reset();
    tap->interrupted = false;
    return std::string(name);
  }
  tap->last_release = now;
  tap->interrupted = false;
  return std::nullopt;
}

void DoubleTapDetector::on_key_press() {
  shift_.interrupted = true;
  ctrl_.interrupted = true;
}

}  // namespace qv::hotkeys
