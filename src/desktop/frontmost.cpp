/*
 * Keeps the window that had the focus in the state's foreground_app, under its lock, and brings it
 * back before a paste. It uses the state's desktop, or the system's when none is set. Callers get
 * a copy of the remembered value, so a later write does not change a request's target. Activation
 * outcomes become success, a logged skip, or an error.
 */
#include "desktop/frontmost.h"

#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/text.h"

namespace qv::desktop {

namespace {

// Lets the activated window take the keyboard focus before the paste.
constexpr auto kFocusPause = std::chrono::milliseconds(120);

}  // namespace

platform::Desktop& desktop_of(state::AppState& state) {
  if (state.desktop) return *state.desktop;
  return *platform::system_desktop();
}

PasteTarget cache_foreground_window(state::AppState& state) {
  // Mock hardware never asks a desktop; it answers whatever is remembered.
  if (state.mock_hardware) return remembered_window(state);
  auto id = desktop_of(state).active_window();
  // The id is converted lossily to UTF-8 and trimmed; a missing or blank id becomes nullopt.
  auto trimmed = id ? trimmed_non_empty(utf8_lossy(*id)) : std::nullopt;
  auto g = state.foreground_app.lock_or("lock");
  if (!g) return std::move(g).take_error();
  // Only a usable id overwrites the memory; otherwise the previous window stays remembered.
  if (trimmed) **g = std::move(*trimmed);
  // Copied out while the lock is still held.
  return **g;
}

PasteTarget remembered_window(state::AppState& state) {
  auto g = state.foreground_app.lock_or("lock");
  if (!g) return std::move(g).take_error();
  return **g;
}

Result<void> reactivate_frontmost_app(state::AppState& state) {
  return reactivate_window(state, remembered_window(state));
}

Result<void> reactivate_window(state::AppState& state, const PasteTarget& target) {
  // A lock failure from the read is passed on as the paste's error.
  if (!target) return Err(target.error());
  const std::optional<std::string>& remembered = *target;
  if (!remembered) return Ok();
  std::string id = trim(*remembered);
  // A blank id activates nothing but still pauses 120 ms before the paste.
  if (id.empty()) {
    std::this_thread::sleep_for(kFocusPause);
    return Ok();
  }
  // The desktop returns once the window is the active one, which is the
  // moment the pause waits for; an active window needs neither.
  platform::Activation a = desktop_of(state).activate_window(id);
  switch (a.kind) {
    case platform::Activation::Activated:
    case platform::Activation::AlreadyActive:
      return Ok();
    // A vanished window does not fail the paste; the text goes to whichever window has the focus.
    case platform::Activation::WindowGone:
      log::warn("app_lib", "Frontmost window {} is gone ({}); pasting into the focused window", id,
                a.detail);
      return Ok();
    case platform::Activation::NoDisplay:
      return Err("Failed to activate frontmost app: " + a.detail);
    // The refusal detail is only logged; the caller gets a fixed message.
    case platform::Activation::Refused:
      log::debug("app_lib", "Window activation refused: {}", a.detail);
      return Err("Failed to activate frontmost app (exit status: exit status: 1)");
  }
  // Reached only for an Activation kind not listed above.
  return Ok();
}

}  // namespace qv::desktop
