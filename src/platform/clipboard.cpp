/*
 * The base clipboard has no primary selection, so both primary calls fail with
 * kClipboardUnavailable. The in-memory clipboard and text holder keep their text behind a Guarded
 * lock and turn a lock failure, as after poison(), into an error or a refusal.
 */
#include "platform/clipboard.h"

namespace qv::platform {

Result<void> Clipboard::set_primary_text(const std::string&) {
  return Err(kClipboardUnavailable);
}
Result<std::string> Clipboard::get_primary_text() {
  return Err(kClipboardUnavailable);
}

Result<void> MemoryClipboard::set_text(const std::string& text) {
  auto g = text_.lock_or(kClipboardUnavailable);
  if (!g) return std::move(g).take_error();
  **g = text;
  return Ok();
}

Result<std::string> MemoryClipboard::get_text() {
  auto g = text_.lock_or(kClipboardUnavailable);
  if (!g) return std::move(g).take_error();
  return std::string(**g);
}

TakeOutcome MemoryTextHolder::take_text(const std::string& text) {
  auto g = text_.lock_or("lock");
  // A refusal carries the lock's error as its message.
  if (!g) return {false, g.error()};
  **g = text;
  return {true, std::nullopt};
}

std::optional<std::string> MemoryTextHolder::last_text() {
  // Stays none until a text has been taken.
  auto g = text_.lock();
  return *g;
}

}  // namespace qv::platform
