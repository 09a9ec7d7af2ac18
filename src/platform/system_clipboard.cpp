// The process's system clipboard and what happens to it at exit.
#include <chrono>
#include <mutex>

#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/x11_clipboard.h"

namespace qv::platform {

namespace {

// How long the exit waits for a clipboard manager to take our text.
constexpr auto kHandOverWait = std::chrono::milliseconds(2000);

std::mutex g_clipboard_mutex;
std::weak_ptr<X11Clipboard> g_system;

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
  std::lock_guard<std::mutex> lock(g_clipboard_mutex);
  g_system = clipboard;
  return clipboard;
}

void finish_clipboard_at_exit() {
  std::shared_ptr<X11Clipboard> clipboard;
  {
    std::lock_guard<std::mutex> lock(g_clipboard_mutex);
    clipboard = g_system.lock();
  }
  if (clipboard && clipboard->owns_text()) clipboard->hand_over(kHandOverWait);
}

}  // namespace qv::platform
