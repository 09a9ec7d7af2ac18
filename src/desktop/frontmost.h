// The window that had the focus when a recording or a text action began,
// remembered as its X11 window id text, and brought back before a paste.
#pragma once

#include "core/result.h"
#include "platform/desktop.h"
#include "state/app_state.h"

namespace qv::desktop {

// The state's desktop, or the system's.
platform::Desktop& desktop_of(state::AppState& state);

// Remembers the active window; a desktop that cannot tell leaves the
// remembered window as it was. Does nothing in mock-hardware mode.
Result<void> cache_foreground_window(state::AppState& state);

// Activates the remembered window and returns once it is the active one, so
// it has the focus before the paste (at once when it already was).
// Nothing remembered: returns at once. A window that no longer exists is
// skipped with a warning (the paste goes to the focused window).
Result<void> reactivate_frontmost_app(state::AppState& state);

}  // namespace qv::desktop
