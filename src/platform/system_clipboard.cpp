// The process's system clipboard and what happens to it at exit.
#include <chrono>

#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/x11_clipboard.h"

namespace qv::platform {

namespace {

// How long the exit waits for a clipboard manager to take our text.
constexpr auto kHandOverWait = std::chrono::milliseconds(2000);

}  // namespace

std::shared_ptr<Clipboard> open_system_clipboard() {
  // Available when the display opens: nothing is written, so the user's
  // clipboard survives every start, and an empty clipboard is fine.
  std::string why;
  auto clipboard = X11Clipboard::open(&why);
  if (!clipboard) {
    log::info("app_lib", "System clipboard unavailable ({}); using the in-memory clipboard", why);
    return nullptr;
  }
  return clipboard;
}

void finish_clipboard_at_exit(const std::shared_ptr<Clipboard>& clipboard) {
  // Only the system clipboard can hold text of ours that outlives the process.
  auto system = std::dynamic_pointer_cast<X11Clipboard>(clipboard);
  if (system && system->owns_text()) system->hand_over(kHandOverWait);
}

}  // namespace qv::platform
