/*
 * Watches raw key events on a thread with its own X11 connection and turns them into modifier
 * changes for the double-tap machine. On a double tap it looks up the action in the shared, locked
 * listener state (application handle, double-tap map, callback, running flag). Starts and stops
 * also take the thread's own mutex, and a stop wakes the blocked thread through an eventfd.
 * Keystrokes the application itself sends, marked by a root-window property or by
 * synthetic_keys_active, are read but not fed to the machine.
 */
#include "hotkeys/modifier_listener.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/env.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "hotkeys/double_tap.h"
#include "platform/synthetic_keys.h"
// Xlib's macros last.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "platform/x11_connection.h"

namespace qv::hotkeys {

namespace {

constexpr const char* kTarget = "app_lib::macos_hotkeys";

// Start sets running before the thread launches. The thread clears it when it ends or fails, and
// so does a stop, which lets a later start launch again.
struct ListenerState {
  state::App* app = nullptr;
  std::map<std::string, std::string> map;
  ActionCallback callback;
  bool running = false;
};

Guarded<ListenerState>& listener_state() {  // "macos hotkey state"
  static Guarded<ListenerState> state;
  return state;
}

void clear_running() {
  listener_state().lock()->running = false;
}

// The thread and its wake-up descriptor. Joined at the latest when the
// process's statics go.
struct ListenerThread {
  std::mutex mutex;
  std::thread thread;
  int wake_fd = -1;
  std::atomic<bool> stop{false};

  // Also marks the listener stopped, under the same lock as a start.
  void stop_and_join() {
    std::lock_guard<std::mutex> lock(mutex);
    join_locked();
    clear_running();
  }
  // The shared state may be gone already.
  ~ListenerThread() {
    std::lock_guard<std::mutex> lock(mutex);
    join_locked();
  }

 private:
  // Sets the stop flag, then writes to the eventfd so the thread's blocking poll returns. The
  // descriptor is closed only after the join, so the thread never polls a closed descriptor.
  void join_locked() {
    if (!thread.joinable()) return;
    stop.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    thread.join();
    ::close(wake_fd);
    wake_fd = -1;
  }
};

ListenerThread& listener_thread() {
  static ListenerThread t;
  return t;
}

bool wayland_session() {
  return env_raw("WAYLAND_DISPLAY").has_value();
}

// The XInput2 opcode when the display offers version 2.2 (raw events on the
// root window whatever grabs other clients hold).
std::optional<int> xinput2_opcode(Display* d) {
  // XIQueryVersion is handed the wanted version 2.2 and overwrites major and minor with what the
  // server supports.
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success) return std::nullopt;
  if (major < 2 || (major == 2 && minor < 2)) return std::nullopt;
  return opcode;
}

// Turns raw key events into the state machine's modifier changes.
class KeyTranslator {
 public:
  // Left and right keys are tracked apart, so a pair's flag stays set while either key is held.
  // Example: left Shift down, right Shift down, right Shift up still reports the Shift flag.
  std::optional<std::string> on_key(KeySym sym, bool press, Clock::time_point now) {
    int code = 0;
    bool* held = nullptr;
    switch (sym) {
      case XK_Shift_L:
        code = kShiftLeft;
        held = &shift_l_;
        break;
      case XK_Shift_R:
        code = kShiftRight;
        held = &shift_r_;
        break;
      case XK_Control_L:
        code = kControlLeft;
        held = &control_l_;
        break;
      case XK_Control_R:
        code = kControlRight;
        held = &control_r_;
        break;
      default:
        // Alt, Super and the like reach the machine as kOtherModifier on both press and release,
        // and it interrupts both pairs. Releases of ordinary keys are ignored.
        if (IsModifierKey(sym)) {
          detector_.on_modifier_change(kOtherModifier, flags(), now);
        } else if (press) {
          detector_.on_key_press();
        }
        return std::nullopt;
    }
    *held = press;
    return detector_.on_modifier_change(code, flags(), now);
  }

 private:
  std::uint64_t flags() const {
    return ((shift_l_ || shift_r_) ? kShiftFlag : 0) |
           ((control_l_ || control_r_) ? kControlFlag : 0);
  }
  DoubleTapDetector detector_;
  bool shift_l_ = false, shift_r_ = false, control_l_ = false, control_r_ = false;
};

// The server's key times (milliseconds, wrapping at 32 bits) on a steady
// scale: a double tap is judged on when the keys were pressed, not on when a
// busy thread got round to reading them.
class ServerClock {
 public:
  // Unwraps the 32-bit server time. A drop of more than 2^31 counts as a wrap. Example: last
  // 0xFFFFFF00, then 0x100, adds 2^32 and gives 2^32 + 0x100 ms. The point is built from server
  // milliseconds, so only differences between such points mean anything.
  Clock::time_point at(Time time) {
    const std::uint64_t t = time & 0xffffffffU;
    if (last_ && t<*last_&& * last_ - t> 0x80000000U) high_ += std::uint64_t{1} << 32;
    last_ = t;
    return Clock::time_point(std::chrono::milliseconds(high_ + t));
  }

 private:
  std::optional<std::uint64_t> last_;
  std::uint64_t high_ = 0;
};

void modifier_listener_main(int wake_fd, const std::atomic<bool>& stop) {
  auto opened = platform::x11::open_display();
  std::optional<int> opcode;
  if (opened) opcode = xinput2_opcode(opened->get());
  if (!opened || !opcode) {
    log::error(kTarget, "Failed to create macOS event tap for modifier listener");
    clear_running();
    return;
  }
  Display* d = opened->get();
  // Asks for raw press and release events from every master device, selected on the root window.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  // Our own keystrokes come between a setting and a deletion of this property.
  const Atom marker = XInternAtom(d, platform::kSyntheticKeysProperty, False);
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  // Flushes the selections so that a failure shows up in the connection check below before the
  // loop starts.
  XSync(d, False);
  if (platform::x11::connection_lost(d)) {
    log::error(kTarget, "Failed to create macOS run loop source for modifier listener");
    clear_running();
    return;
  }
  log::info(kTarget, "macOS modifier listener started");

  KeyTranslator keys;
  ServerClock server_clock;
  bool ours = false;
  while (!stop.load()) {
    // Drains Xlib's queue before polling. Events already read into that queue would not make the
    // socket readable again.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == PropertyNotify) {
        // The marker property's set and delete bracket the application's own keystrokes.
        if (event.xproperty.atom == marker) ours = event.xproperty.state == PropertyNewValue;
        continue;
      }
      if (event.type != GenericEvent || event.xcookie.extension != *opcode) continue;
      if (!XGetEventData(d, &event.xcookie)) continue;
      auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
      bool press = event.xcookie.evtype == XI_RawKeyPress;
      // Level 0 of group 0 gives the unshifted keysym, so Shift_L and Control_L are recognised
      // whatever modifiers are held.
      KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(raw->detail), 0, 0);
      // The time is read before the event data is freed, because raw points into it. Skipped
      // events still advance the server clock, which keeps the wrap detection current.
      const auto pressed_at = server_clock.at(raw->time);
      XFreeEventData(d, &event.xcookie);
      if (ours || platform::synthetic_keys_active()) continue;
      if (auto name = keys.on_key(sym, press, pressed_at)) trigger_double_tap(*name);
    }
    if (platform::x11::connection_lost(d)) break;
    // Blocks without a timeout on the X socket and the wake descriptor. An interrupted poll just
    // goes round the loop again.
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
  }
  // Every way out of the loop ends here, so a later start sees the listener not running and joins
  // this thread.
  clear_running();
}

}  // namespace

bool input_monitoring_granted() {
  if (wayland_session()) return false;
  // The listener checks the version (2.2) on its own connection and logs
  // when it is missing.
  return platform::x11::server_has_extension("XInputExtension");
}

void set_modifier_listener_app(state::App* app) {
  listener_state().lock()->app = app;
}

void set_modifier_action_callback(ActionCallback callback) {
  listener_state().lock()->callback = std::move(callback);
}

// Only the check trims: the action is kept as given.
void apply_double_tap_profile_map(const std::map<std::string, std::string>& actions) {
  std::map<std::string, std::string> kept;
  for (const auto& [key, action] : actions) {
    if ((key == "shift" || key == "ctrl") && !trim(action).empty()) kept[key] = action;
  }
  listener_state().lock()->map = std::move(kept);
}

std::map<std::string, std::string> double_tap_map() {
  return listener_state().lock()->map;
}

void start_modifier_listener() {
  if (!input_monitoring_granted()) {
    log::info(kTarget, "macOS modifier listener inactive: Input Monitoring not granted");
    return;
  }
  // Starts and stops take the thread's lock first, so a stop's "not running"
  // can never land on a listener started after it.
  auto& t = listener_thread();
  std::lock_guard<std::mutex> lock(t.mutex);
  {
    // The check and the set happen under one lock, so two starts can't both launch a thread.
    auto s = listener_state().lock();
    if (s->running) return;
    s->running = true;
  }
  // A thread that ended on its own is still joinable, and its descriptor is still open, until it
  // is reaped here.
  if (t.thread.joinable()) {  // a listener that ended on its own
    t.thread.join();
    ::close(t.wake_fd);
    t.wake_fd = -1;
  }
  t.stop.store(false);
  t.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    // Thrown so an eventfd failure shares the cleanup with a failed thread construction, which
    // also throws std::system_error.
    if (t.wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    int fd = t.wake_fd;
    // The descriptor is captured by value. The thread object is a function-local static, so the
    // reference outlives the thread.
    t.thread = std::thread([fd, &t] {
      pthread_setname_np(pthread_self(), "macos-hotkeys");
      run_guarded([&] { modifier_listener_main(fd, t.stop); });
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "Failed to start macOS hotkey listener thread: {}", e.what());
    if (t.wake_fd >= 0) ::close(t.wake_fd);
    t.wake_fd = -1;
    clear_running();
  }
}

bool modifier_listener_running() {
  return listener_state().lock()->running;
}

void stop_modifier_listener() {
  listener_thread().stop_and_join();
}

void trigger_double_tap(const std::string& name) {
  std::string action;
  {
    // The first lock copies the action and gives up when the state is poisoned, the modifier is
    // unmapped or no application is set.
    auto s = listener_state().lock();
    if (s.poisoned()) return;
    auto it = s->map.find(name);
    if (it == s->map.end() || s->app == nullptr) return;
    action = it->second;
  }
  // The application handle is checked again under a fresh lock. The emit and the callback then run
  // while the shared state is still locked.
  auto s = listener_state().lock();
  if (s->app == nullptr) return;
  log::info(kTarget, "macOS modifier double-tap triggered: {}", action);
  s->app->emit_all("hotkey_triggered", json(action));
  if (s->callback) s->callback(action);
}

// Leaves the running flag and any thread as they are.
void reset_modifier_listener_for_tests() {
  auto s = listener_state().lock();
  s->app = nullptr;
  s->map.clear();
  s->callback = nullptr;
}

}  // namespace qv::hotkeys
