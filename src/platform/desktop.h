// What text injection and the frontmost-window memory need from the desktop:
// the trust test, the active window, its re-activation and the paste and
// copy keystrokes. The system implementation speaks X11 (EWMH and XTEST);
// tests put a fake in the application state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace qv::platform {

enum class Chord { CtrlC, CtrlV, ShiftInsert };

struct Activation {
  enum Kind {
    Activated,      // the window manager made it the active window
    AlreadyActive,  // it was active: nothing was sent
    WindowGone,     // the remembered window no longer exists
    NoDisplay,      // the desktop cannot be reached; `detail` says why
    Refused,        // another window is active after the request
  };
  Kind kind = Activated;
  std::string detail;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // An X display opens and offers XTEST (so keystrokes can be sent).
  virtual bool accessibility_trusted() = 0;
  // The active window as its id text ("0x…"); none when it cannot be told.
  virtual std::optional<std::string> active_window() = 0;
  // Asks the window manager to activate the window, unless it already is
  // the active one, and waits until the active window is that one.
  virtual Activation activate_window(const std::string& id) = 0;
  // Waits (at most 1 s) until no modifier key is held, then sends the chord.
  // The error describes why it could not be sent.
  virtual Result<void> send_chord(Chord chord) = 0;
};

// The desktop of this process (X11, through the DISPLAY variable).
std::shared_ptr<Desktop> system_desktop();

// The trust test of the system desktop.
bool is_accessibility_trusted();

}  // namespace qv::platform
