// Text injection: the text goes onto the clipboard, the window that had the
// focus is brought back, the paste keystroke is sent, and a little later the
// user's previous clipboard text is put back if the clipboard still holds
// the injected text. Injections and the clipboard commands run on one lane,
// one at a time in the order they were asked: each would otherwise paste
// what another put on the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/serial_lane.h"
#include "desktop/frontmost.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "settings/records.h"
#include "settings/store.h"
#include "state/app.h"

namespace qv::desktop {

// Each member from its store key when the stored value is of the accepted
// kind, else the record's default; a null store gives the defaults.
settings::AdvancedSettings load_advanced_settings(const settings::Store* store);
settings::AdvancedSettings load_advanced_settings(state::App& app);

std::string normalize_paste_shortcut(const std::string& text);
std::string normalize_inject_method(const std::string& text);

// Ctrl+<letter> for "c" (copy) or "v" (paste), after trimming and
// lower-casing; any other letter is refused.
Result<void> send_command_keystroke(platform::Desktop& desktop, const std::string& letter);

// `injection_failed` to every window, then the badge, then the main window.
void emit_injection_failed(state::App& app, const std::string& reason);

// The lane of the injections and the clipboard commands.
SerialLane& injection_lane();

// Runs on the injection lane behind what was asked before it (at once when
// called from the lane) and waits for it. Before it touches the clipboard,
// the previous paste's target has had its insert delay and the user's text
// is back, so a burst of injections pastes each text once and ends with
// the user's clipboard. The paste goes to `target`, the window its request
// remembered, whatever was remembered since.
Result<void> inject_text(state::App& app, state::AppState& state, const std::string& text,
                         const PasteTarget& target);
// The same into the window remembered at the call.
Result<void> inject_text(state::App& app, state::AppState& state, const std::string& text);

// Waits until the last paste's target has had its insert delay and the
// user's text is back: the clipboard commands call it first, so they never
// replace a text before it was pasted, nor read one only passing through.
void wait_for_last_paste();

// Sleeps a delay the user may have set to any 64-bit value; the exit cuts
// it short.
void sleep_ms(std::uint64_t ms);

// What the restore puts back after the insert delay.
struct RestorePlan {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::string injected;
  std::optional<std::string> saved_clipboard;
  std::optional<std::string> saved_primary;  // Shift+Insert pastes also touch PRIMARY
  std::uint64_t delay_ms = 0;
};
// Runs the restore on its own thread (tracked, so it can be finished at
// exit). False when the thread could not be started.
bool start_clipboard_restore(RestorePlan plan);
// The body of the restore thread, after its delay.
void restore_clipboard_after_injection(const RestorePlan& plan);
// Runs the waiting restores now and waits for every one.
void finish_clipboard_restores();
// At exit: those still queued are dropped, the injection under way ends
// with its delays and every restore runs after its insert delay; from
// `deadline` on, whatever still waits ends at once. Returns once the lane is
// stopped and every restore has run.
void finish_injections(std::chrono::steady_clock::time_point deadline);

}  // namespace qv::desktop
