#include "platform/x11_connection.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace qv::platform::x11 {

namespace {

// Several of our threads talk to X at once (the clipboard, keystrokes, the
// modifier listener), and Xlib's extension bookkeeping (libXext, libXi,
// libXtst) is shared by every connection of the process: without Xlib's own
// locking two threads setting up an extension at the same moment corrupt it.
// It must be switched on before anything else uses Xlib, hence at load time.
[[maybe_unused]] const bool g_xlib_threads = XInitThreads() != 0;

struct ConnectionState {
  int trapped = 0;  // first error code caught while a trap is set
  int traps = 0;
  bool lost = false;
  std::uint64_t opened = 0;  // which opening of this address
};

std::mutex g_connection_mutex;
std::map<Display*, ConnectionState> g_connections;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
std::uint64_t g_openings = 0;
// Connections whose server went away: never freed (see DisplayCloser), but
// kept reachable, so that they are a known cost and not a leak.
// Allocated once and never destroyed, so it still holds them at exit.
auto* const g_abandoned = new std::vector<Display*>;

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_connection_mutex);
    auto it = g_connections.find(display);
    if (it != g_connections.end()) {
      // Errors outside a trap are ignored too: a window that vanished while
      // we talked to it is an everyday event, never a reason to stop.
      if (it->second.traps > 0 && it->second.trapped == 0) it->second.trapped = event->error_code;
      return 0;
    }
    previous = g_previous;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

// Xlib's default handler of a lost connection ends the process with exit(),
// from whichever thread noticed, while the others still run. A connection of
// ours only notes the loss: its thread stops talking to X and the program
// goes on without it. Other connections keep their handler.
int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_connection_mutex);
    auto it = g_connections.find(display);
    if (it != g_connections.end()) {
      it->second.lost = true;
      return 0;
    }
    previous = g_previous_io;
  }
  return previous != nullptr ? previous(display) : 0;
}

void on_io_exit(Display* display, void*) {
  std::lock_guard<std::mutex> lock(g_connection_mutex);
  auto it = g_connections.find(display);
  if (it != g_connections.end()) it->second.lost = true;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (display == nullptr) return;
  // Errors while closing still come to our handler, so the entry goes
  // after; but once closed, another thread may open a connection at the
  // same address, whose entry must stay.
  std::uint64_t opened = 0;
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(g_connection_mutex);
    auto it = g_connections.find(display);
    if (it != g_connections.end()) {
      opened = it->second.opened;
      lost = it->second.lost;
    }
  }
  if (lost) {
    // Xlib waits forever inside XCloseDisplay on a connection whose server
    // has gone: only its socket is closed; the rest of it is left behind.
    ::close(ConnectionNumber(display));
    std::lock_guard<std::mutex> lock(g_connection_mutex);
    g_abandoned->push_back(display);
  } else {
    XCloseDisplay(display);
  }
  std::lock_guard<std::mutex> lock(g_connection_mutex);
  auto it = g_connections.find(display);
  if (it != g_connections.end() && it->second.opened == opened) g_connections.erase(it);
}

Result<DisplayPtr> open_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return Err("no X display (DISPLAY is not set)");
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return Err(fmt::format("cannot open X display {}", name));
  {
    std::lock_guard<std::mutex> lock(g_connection_mutex);
    g_connections[display] = ConnectionState{.opened = ++g_openings};
    // Another toolkit may have set its handler since our last connection;
    // keep chaining to whichever handler was there before ours.
    XErrorHandler current = XSetErrorHandler(on_error);
    if (current != on_error) g_previous = current;
    XIOErrorHandler current_io = XSetIOErrorHandler(on_io_error);
    if (current_io != on_io_error) g_previous_io = current_io;
  }
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  return DisplayPtr(display);
}

bool server_has_extension(const char* name) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> seen;  // display, extension
  const char* display_name = std::getenv("DISPLAY");
  std::pair<std::string, std::string> key{display_name != nullptr ? display_name : "", name};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (seen.count(key) != 0) return true;
  }
  auto d = open_display();
  if (!d) return false;
  // libXtst's and libXi's own queries keep per-connection bookkeeping that a
  // short-lived connection closed while another thread sets up its
  // extensions can leave corrupt; the core query keeps none.
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(d->get(), name, &opcode, &event, &error) == 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  seen.insert(std::move(key));
  return true;
}

bool connection_lost(Display* display) {
  std::lock_guard<std::mutex> lock(g_connection_mutex);
  auto it = g_connections.find(display);
  return it == g_connections.end() || it->second.lost;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);
  std::lock_guard<std::mutex> lock(g_connection_mutex);
  auto& c = g_connections[display_];
  if (c.traps++ == 0) c.trapped = 0;
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard<std::mutex> lock(g_connection_mutex);
  auto it = g_connections.find(display_);
  if (it != g_connections.end() && it->second.traps > 0) --it->second.traps;
}

int ErrorTrap::sync_error() {
  XSync(display_, False);
  std::lock_guard<std::mutex> lock(g_connection_mutex);
  auto it = g_connections.find(display_);
  return it == g_connections.end() ? 0 : it->second.trapped;
}

}  // namespace qv::platform::x11
