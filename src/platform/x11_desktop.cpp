// The X11 desktop: each operation opens its own short connection, so it is
// safe from any thread and never shares a connection with the window shell.
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/synthetic_keys.h"
// Xlib's macros (None, Success, Status…) last, after every other header.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/x11_connection.h"

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound on waiting for the window manager to name the window in _NET_ACTIVE_WINDOW after the
// request.
constexpr auto kActivationWait = std::chrono::milliseconds(1000);
// Together with kModifierPoll this allows up to about 100 checks of the held modifiers before they
// are force-released.
constexpr auto kModifierWait = std::chrono::milliseconds(1000);
constexpr auto kModifierPoll = std::chrono::milliseconds(10);

// strtoull with base 0 accepts the "0x..." form that active_window produces, as well as octal and
// decimal. Empty text, trailing characters, zero, a leading '-' and an out-of-range value (errno
// ERANGE) all give nullopt. Example: "0x3a00007" gives 0x3a00007, while "0x3a00007z" is rejected.
std::optional<Window> parse_window_id(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v == 0 || text[0] == '-') return std::nullopt;
  return static_cast<Window>(v);
}

// Reads a single 32-bit item of the root window's _NET_ACTIVE_WINDOW. A missing property, wrong
// type or format, or the value None all give nullopt. Xlib hands format-32 data back as longs,
// hence the unsigned long cast.
std::optional<Window> read_active_window(Display* d) {
  Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_WINDOW, &type, &format,
                              &count, &after, &data);
  std::optional<Window> out;
  if (rc == Success && type == XA_WINDOW && format == 32 && count == 1 && data != nullptr) {
    Window w = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
    if (w != None) out = w;
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Both the returned Status and the trap's recorded error must be clean; an id whose window was
// destroyed fails here.
bool window_exists(Display* d, Window w) {
  x11::ErrorTrap trap(d);
  XWindowAttributes attrs;
  Status ok = XGetWindowAttributes(d, w, &attrs);
  return ok != 0 && trap.sync_error() == 0;
}

// Keycodes of every key that acts as a modifier.
std::vector<KeyCode> modifier_keycodes(Display* d) {
  std::vector<KeyCode> out;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (map == nullptr) return out;
  // The map holds 8 modifier rows of max_keypermod slots each, and zero marks an unused slot. A
  // key bound to two modifiers is listed twice.
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    if (map->modifiermap[i] != 0) out.push_back(map->modifiermap[i]);
  }
  XFreeModifiermap(map);
  return out;
}

// XQueryKeymap fills a 256-bit vector; keycode k is bit k%8 of byte k/8. Example: keycode 50 is
// bit 2 of byte 6. The result keeps the order of `keys`.
std::vector<KeyCode> held_keys(Display* d, const std::vector<KeyCode>& keys) {
  char state[32] = {};
  XQueryKeymap(d, state);
  std::vector<KeyCode> held;
  for (KeyCode k : keys) {
    if ((state[k / 8] >> (k % 8)) & 1) held.push_back(k);
  }
  return held;
}

class X11Desktop final : public Desktop {
 public:
  // Trust here means only that the server offers XTEST, which send_chord needs.
  bool accessibility_trusted() override { return x11::server_has_extension("XTEST"); }

  std::optional<std::string> active_window() override {
    auto d = x11::open_display();
    if (!d) return std::nullopt;
    auto w = read_active_window(d->get());
    if (!w) return std::nullopt;
    // Hex form, which parse_window_id reads back: window 0x3a00007 becomes "0x3a00007".
    return fmt::format("0x{:x}", *w);
  }

  Activation activate_window(const std::string& id) override {
    auto w = parse_window_id(id);
    // An unparsable id is reported as WindowGone; there is no separate outcome for it.
    if (!w) return {Activation::WindowGone, fmt::format("not a window id: {}", id)};
    auto opened = x11::open_display();
    if (!opened) return {Activation::NoDisplay, opened.error()};
    Display* d = opened->get();
    if (!window_exists(d, *w))
      return {Activation::WindowGone, fmt::format("window {} is gone", id)};
    Window root = DefaultRootWindow(d);
    // Selected before the state is read and the request is sent, so a later change of the root
    // property raises PropertyNotify and wakes the poll below.
    XSelectInput(d, root, PropertyChangeMask);
    // An already active window gets no client message at all.
    if (read_active_window(d) == *w) return {Activation::AlreadyActive, {}};
    Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);

    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = *w;
    ev.xclient.message_type = active;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source indication: a pager, which WMs obey
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = 0;
    // Sent to the root with the substructure masks, which is how EWMH client messages reach the
    // window manager rather than the target window.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d);

    // The window manager answers asynchronously: it names the window in the
    // root property once the window has the focus.
    auto deadline = Clock::now() + kActivationWait;
    while (true) {
      // Tested before the deadline, so a change seen on the last pass still counts as Activated.
      if (read_active_window(d) == *w) return {Activation::Activated, {}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || x11::connection_lost(d)) break;
      // Queued events are discarded; they only serve to end the poll early and would otherwise
      // pile up.
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
      }
      // Wakes on new server input or after at most 50 ms, or the time left if that is shorter.
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    return {Activation::Refused, fmt::format("window {} did not become active", id)};
  }

  Result<void> send_chord(Chord chord) override {
    auto opened = x11::open_display();
    if (!opened) return std::move(opened).take_error();
    Display* d = opened->get();
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
      return Err("the X server has no XTEST extension");
    }
    // ShiftInsert maps to Shift_L+Insert and CtrlC to Control_L+c; every other chord maps to
    // Control_L+v.
    KeySym mod_sym = chord == Chord::ShiftInsert ? XK_Shift_L : XK_Control_L;
    KeySym key_sym = chord == Chord::ShiftInsert ? XK_Insert : chord == Chord::CtrlC ? XK_c : XK_v;
    KeyCode mod = XKeysymToKeycode(d, mod_sym);
    KeyCode key = XKeysymToKeycode(d, key_sym);
    // XKeysymToKeycode returns 0 for a keysym with no key in the current map.
    if (mod == 0 || key == 0) return Err("the keyboard map has no key for the shortcut");

    // A modifier still held (the end of a double tap, a user's Shift) would
    // turn the paste into another shortcut. Wait for it; past the limit,
    // release it for the server, and never press it back.
    auto modifiers = modifier_keycodes(d);
    auto deadline = Clock::now() + kModifierWait;
    auto held = held_keys(d, modifiers);
    // Stops as soon as no modifier is down or at the deadline; whatever is still listed then is
    // released below.
    while (!held.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(kModifierPoll);
      held = held_keys(d, modifiers);
    }
    SyntheticKeysScope ours;
    const Window root = DefaultRootWindow(d);
    const Atom marker = XInternAtom(d, kSyntheticKeysProperty, False);
    const long on = 1;
    // The marker property holds 1 on the root for exactly the span of the fake key events and is
    // deleted right after them.
    XChangeProperty(d, root, marker, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&on), 1);
    for (KeyCode k : held) XTestFakeKeyEvent(d, k, False, CurrentTime);

    // Modifier down, key down, key up, modifier up: the server sees one complete chord and leaves
    // no key pressed.
    XTestFakeKeyEvent(d, mod, True, CurrentTime);
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XTestFakeKeyEvent(d, mod, False, CurrentTime);
    XDeleteProperty(d, root, marker);
    // Waits until the server has processed every request, so the check below reflects the events
    // actually sent.
    XSync(d, False);
    if (x11::connection_lost(d)) return Err("the X connection was lost");
    return Ok();
  }
};

}  // namespace

// A function-local static: created once, thread-safely, and shared by every caller.
std::shared_ptr<Desktop> system_desktop() {
  static std::shared_ptr<Desktop> desktop = std::make_shared<X11Desktop>();
  return desktop;
}

bool is_accessibility_trusted() {
  return system_desktop()->accessibility_trusted();
}

}  // namespace qv::platform
