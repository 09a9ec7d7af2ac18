// The window that had the focus when a recording or a text action began,
// remembered as its X11 window id text, and brought back before a paste.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "platform/desktop.h"
#include "state/app_state.h"

namespace qv::desktop {

// The state's desktop, or the system's.
platform::Desktop& desktop_of(state::AppState& state);

// The window a request pastes into or reads from, as remembered when the
// request was made, so that a window remembered later for another request
// does not take its place; "lock" when the memory could not be read.
using PasteTarget = Result<std::optional<std::string>>;

// Remembers the active window; a desktop that cannot tell leaves the
// remembered window as it was. Does nothing in mock-hardware mode. Answers
// the window remembered then, read as it was written: a window remembered
// for another request a moment later does not take its place.
PasteTarget cache_foreground_window(state::AppState& state);

// The remembered window now.
PasteTarget remembered_window(state::AppState& state);

// Activates the target's window and returns once it is the active one, so
// it has the focus before the paste (at once when it already was).
// Nothing remembered: returns at once. A window that no longer exists is
// skipped with a warning (the paste goes to the focused window).
Result<void> reactivate_window(state::AppState& state, const PasteTarget& target);

// Activates the window remembered now.
Result<void> reactivate_frontmost_app(state::AppState& state);

}  // namespace qv::desktop
