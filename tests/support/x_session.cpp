/*
 * Starts a private X display for the desktop tests and answers small questions about it. XSession
 * takes a free display number under a lock file, starts the virtual server and waits for its
 * readiness line, points DISPLAY at it, turns key repeat off, then starts the window manager and
 * waits until it announces itself on the root window. The helpers in namespace x each open and
 * close a connection of their own and read EWMH root properties or window attributes. The xclip
 * helpers own and read selections through the command-line tool, while EndlessSelectionOwner
 * serves a never-ending INCR transfer from a background thread with its own connection.
 */
#include "support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/env.h"
// Xlib's macros last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "support/x_selection.h"

namespace qv::test {

namespace {

// Owns one connection to the display in DISPLAY; d is null when none opens, and every user checks
// that before use.
struct XConn {
  Display* d = XOpenDisplay(nullptr);
  ~XConn() {
    if (d != nullptr) XCloseDisplay(d);
  }
};

std::vector<Window> client_list(Display* d) {
  Atom prop = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1024, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    // Format-32 property data comes from Xlib as an array of C longs, hence the unsigned long
    // cast; count is the number of windows.
    auto* w = reinterpret_cast<unsigned long*>(data);
    out.assign(w, w + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Reads only the UTF-8 EWMH title, so a window titled only through the legacy WM_NAME yields an
// empty string and never matches in find_window.
std::string window_title(Display* d, Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// Installed by XSession so that errors such as BadWindow, from querying a window that vanished
// after being listed, are dropped instead of reaching Xlib's default handler, which ends the
// process.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

namespace x {

unsigned long active_window() {
  XConn c;
  if (c.d == nullptr) return 0;
  Atom prop = XInternAtom(c.d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  unsigned long w = 0;
  if (XGetWindowProperty(c.d, DefaultRootWindow(c.d), prop, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && count == 1) {
    w = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return w;
}

std::optional<unsigned long> find_window(const std::string& title) {
  XConn c;
  if (c.d == nullptr) return std::nullopt;
  for (Window w : client_list(c.d)) {
    if (window_title(c.d, w) == title) return w;
  }
  return std::nullopt;
}

unsigned long wait_window(const std::string& title, std::chrono::milliseconds timeout) {
  std::optional<unsigned long> found;
  // Each poll reassigns found, so after the wait it holds the last lookup: a window when it
  // appeared in time, empty on timeout.
  wait_until([&] { return (found = find_window(title)).has_value(); }, timeout);
  if (!found) throw std::runtime_error("window did not appear: " + title);
  return *found;
}

bool window_exists(unsigned long window) {
  XConn c;
  if (c.d == nullptr) return false;
  for (Window w : client_list(c.d)) {
    if (w == window) return true;
  }
  return false;
}

bool viewable(unsigned long window) {
  XConn c;
  if (c.d == nullptr) return false;
  XWindowAttributes a;
  // XGetWindowAttributes returns zero for a window that is gone, giving false; IsViewable is set
  // only when the window and every ancestor are mapped.
  return XGetWindowAttributes(c.d, window, &a) != 0 && a.map_state == IsViewable;
}

bool key_down(const std::string& keysym) {
  XConn c;
  if (c.d == nullptr) return false;
  KeyCode code = XKeysymToKeycode(c.d, XStringToKeysym(keysym.c_str()));
  char keys[32] = {};
  XQueryKeymap(c.d, keys);
  // The keymap is a 256-bit vector, one bit per keycode, low bit first in each byte: keycode 38 is
  // bit 38 % 8 = 6 of byte 38 / 8 = 4. An unknown keysym gives keycode 0, read as not pressed.
  return code != 0 && ((keys[code / 8] >> (code % 8)) & 1) != 0;
}

// Counts direct children of the root that bypass the window manager (override_redirect) and are
// viewable.
int popups_showing() {
  XConn c;
  if (c.d == nullptr) return 0;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(c.d, DefaultRootWindow(c.d), &root, &parent, &children, &count) == 0) return 0;
  int showing = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(c.d, children[i], &a) != 0 && a.override_redirect &&
        a.map_state == IsViewable) {
      ++showing;
    }
  }
  if (children != nullptr) XFree(children);
  return showing;
}

}  // namespace x

// Each step needs the one before: a display number, a listening server, DISPLAY set so plain
// XOpenDisplay(nullptr) reaches it, then the window manager. Any step that fails throws.
XSession::XSession() {
  XSetErrorHandler(ignore_errors);
  old_display_ = env_raw("DISPLAY");
  for (int n = 90; n < 200 && display_.empty(); ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    // Test processes starting at the same moment could otherwise pick the
    // same number: Xvfb's own lock does not settle every such race.
    int lock = ::open(("/tmp/.qv-test-display-" + std::to_string(n) + ".lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) continue;
    // Non-blocking, so a number held by another test process fails at once and the loop moves on
    // instead of waiting.
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    std::string name = ":" + std::to_string(n);
    Child::Options o;
    o.capture_output = true;
    // -displayfd 1: the server writes its display number once it listens,
    // which is the readiness signal; a taken display makes it exit and we
    // try the next. -noreset: without it the server resets whenever its last
    // client leaves, and drops the clients that connect meanwhile.
    Child server({"Xvfb", name, "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24",
                  "-displayfd", "1"},
                 o);
    auto line = server.read_line(10s);
    // With -displayfd the server writes the number it bound, so the line must be exactly n. On
    // success the server and the lock move into members, and the lock stays held until the
    // destructor closes it.
    if (line && *line == std::to_string(n)) {
      display_ = name;
      xvfb_ = std::move(server);
      display_lock_ = lock;
    } else {
      ::close(lock);
    }
  }
  if (display_.empty())
    throw std::runtime_error("Xvfb could not start on any display from :90 to :199");
  env_set("DISPLAY", display_);
  // The window manager gives up at once when it cannot connect.
  if (!wait_until([] { return XConn().d != nullptr; }, 15s)) {
    throw std::runtime_error("Xvfb on " + display_ + " takes no connections");
  }
  {
    // On a busy machine the release of a typed key can reach the server
    // after the repeat delay: the key would then repeat ("VVVous") and a
    // quick tap would look held. The tests type and tap; nothing holds.
    XConn c;
    if (c.d != nullptr) {
      XAutoRepeatOff(c.d);
      XSync(c.d, False);
    }
  }
  Child::Options o;
  o.env = {{"HOME", home_.str()}, {"XDG_CONFIG_HOME", home_.str() + "/.config"}};
  o.error_file = (home_ / "openbox.log").string();
  wm_ = Child({"openbox", "--sm-disable"}, o);
  // An EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root once it has taken over the
  // screen; one window in that property is the sign that the display is managed.
  bool managed = wait_until(
      [] {
        XConn c;
        if (c.d == nullptr) return false;
        Atom check = XInternAtom(c.d, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool ok = XGetWindowProperty(c.d, DefaultRootWindow(c.d), check, 0, 1, False, XA_WINDOW,
                                     &type, &format, &count, &after, &data) == Success &&
                  count == 1;
        if (data != nullptr) XFree(data);
        return ok;
      },
      15s);
  if (!managed) {
    throw std::runtime_error(
        "openbox did not manage " + display_ + " (openbox " +
        (wm_.running() ? "running" : "ended with " + std::to_string(wm_.wait(0ms))) + ", Xvfb " +
        (xvfb_.running() ? "running" : "ended") + "): " + read_file(home_ / "openbox.log") +
        read_file(home_ / ".cache/openbox/openbox.log"));
  }
}

// Stops in dependency order: programs started on the display, then the window manager, then the
// server they all connect to. The display lock goes only after the server is stopped, so no other
// process claims the number while it is still in use; DISPLAY is then restored or unset.
XSession::~XSession() {
  others_.clear();
  wm_.stop();
  xvfb_.stop();
  if (display_lock_ >= 0) ::close(display_lock_);
  if (old_display_) {
    env_set("DISPLAY", *old_display_);
  } else {
    env_unset("DISPLAY");
  }
}

ProcessOutput XSession::tool(const std::vector<std::string>& argv) const {
  auto r = run_process(argv);
  return r.ok() ? *r : ProcessOutput{};
}

void XSession::start(const std::vector<std::string>& argv) {
  Child::Options o;
  // Started programs get a HOME that does not exist, so none of them reads files from a real home
  // folder.
  o.env = {{"HOME", "/nonexistent"}};
  others_.push_back(Child(argv, o));
}

Child xclip_own(const std::string& selection, const std::string& text) {
  Child::Options o;
  o.input = text;
  Child c({"xclip", "-quiet", "-selection", selection, "-i"}, o);
  std::string atom = selection == "clipboard" ? "CLIPBOARD" : "PRIMARY";
  // xclip owns the selection once it has read its input.
  if (!wait_until([&] { return xclip_read(selection) == text; })) {
    throw std::runtime_error("xclip did not take the " + selection + " selection");
  }
  return c;
}

std::optional<std::string> xclip_read(const std::string& selection) {
  auto r = run_process({"xclip", "-o", "-selection", selection});
  if (!r || r->exit_code != 0) return std::nullopt;
  return r->out;
}

struct EndlessSelectionOwner::Impl {
  Display* d = nullptr;
  Window w = 0;
  Atom clipboard = 0, incr = 0, utf8 = 0;
  std::size_t chunk = 0;
  std::chrono::milliseconds pause{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  // The transfer in progress: the requestor's window and property, and when
  // the next chunk is due (after the requestor deleted the last one).
  Window requestor = 0;
  Atom property = 0;
  std::optional<std::chrono::steady_clock::time_point> due;
};

// Everything is set up on the calling thread and CLIPBOARD taken before the thread starts; from
// then on the thread is the only user of the connection until the destructor joins it.
EndlessSelectionOwner::EndlessSelectionOwner(std::size_t chunk, std::chrono::milliseconds pause)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.d = XOpenDisplay(nullptr);
  if (m.d == nullptr) throw std::runtime_error("the selection owner cannot open the display");
  m.w = XCreateSimpleWindow(m.d, DefaultRootWindow(m.d), 0, 0, 1, 1, 0, 0, 0);
  m.clipboard = XInternAtom(m.d, "CLIPBOARD", False);
  m.incr = XInternAtom(m.d, "INCR", False);
  m.utf8 = XInternAtom(m.d, "UTF8_STRING", False);
  m.chunk = chunk;
  m.pause = pause;
  XSetSelectionOwner(m.d, m.clipboard, m.w, CurrentTime);
  XSync(m.d, False);
  m.thread = std::thread([this] {
    Impl& m = *impl_;
    std::string data(m.chunk, 'x');
    while (!m.stop) {
      while (XPending(m.d) > 0) {
        XEvent e;
        XNextEvent(m.d, &e);
        if (e.type == SelectionRequest) {
          const XSelectionRequestEvent& r = e.xselectionrequest;
          XEvent reply = selection_notify(r, r.property);
          // Without PropertyChangeMask on the requestor's window this connection would never learn
          // that the requestor deleted the property, and no chunk would follow.
          XSelectInput(m.d, r.requestor, PropertyChangeMask);
          // The INCR property holds a lower bound on the total size as one 32-bit item; 1 serves
          // here since the total is never reached.
          long size = 1;
          XChangeProperty(m.d, r.requestor, r.property, m.incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          m.requestor = r.requestor;
          m.property = r.property;
          m.due.reset();
          XSendEvent(m.d, r.requestor, False, NoEventMask, &reply);
        } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete &&
                   e.xproperty.window == m.requestor && e.xproperty.atom == m.property) {
          // Only deleting the tracked property on the tracked window counts, and it schedules the
          // next chunk `pause` from now. The first such deletion is of the INCR property itself,
          // which starts the data.
          m.due = std::chrono::steady_clock::now() + m.pause;
        }
      }
      // One chunk per deletion, since due is cleared before writing. With a nonzero chunk no
      // zero-length property is ever written, and only that would end an INCR transfer, so the
      // requestor keeps reading.
      if (m.due && std::chrono::steady_clock::now() >= *m.due) {
        m.due.reset();
        XChangeProperty(m.d, m.requestor, m.property, m.utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        sent_ += data.size();
      }
      XFlush(m.d);
      // Waits up to 5 ms for the connection to become readable, so events wake the loop promptly
      // while the stop flag and due time are still checked when nothing arrives.
      pollfd p{ConnectionNumber(m.d), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
  });
}

EndlessSelectionOwner::~EndlessSelectionOwner() {
  impl_->stop = true;
  impl_->thread.join();
  XCloseDisplay(impl_->d);
}

}  // namespace qv::test
