// The double tap of Ctrl or Shift, as a pure state machine over modifier
// changes: the code of the key that changed and the flags of the pairs held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::hotkeys {

using Clock = std::chrono::steady_clock;

// The machine's own key codes and flags, not X11's: they are the virtual
// key codes (left/right Shift 56/60, left/right Control 59/62) and
// modifier-flag bits (Shift 0x20000, Control 0x40000) that macOS reports.
// The listener maps the keysyms Shift_L/R and Control_L/R to them, so the
// machine does not depend on the server's keycode table.
inline constexpr int kShiftLeft = 56;
inline constexpr int kShiftRight = 60;
inline constexpr int kControlLeft = 59;
inline constexpr int kControlRight = 62;
// Any other modifier (Alt, Super, Caps Lock…).
inline constexpr int kOtherModifier = -1;
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kControlFlag = 0x40000;
inline constexpr auto kDoubleTapWindow = std::chrono::milliseconds(420);

class DoubleTapDetector {
 public:
  // A modifier change; answers "shift" or "ctrl" on a double tap.
  std::optional<std::string> on_modifier_change(int key_code, std::uint64_t flags,
                                                Clock::time_point now);
  // A key press that is not a modifier: interrupts both pairs.
  void on_key_press();

 private:
  struct Tap {
    bool down = false;
    std::optional<Clock::time_point> last_release;
    bool interrupted = false;
  };
  Tap shift_;
  Tap ctrl_;
};

}  // namespace qv::hotkeys
