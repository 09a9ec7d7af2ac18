// Desktop integration against a real X server (Xvfb + openbox started here):
// the clipboard with xclip as the other program, pastes into zenity, the
// frontmost window between two windows, and the hand-over at exit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "platform/desktop.h"
#include "platform/x11_clipboard.h"
#include "support/headless_driver.h"
#include "support/x_selection.h"
#include "support/x_session.h"
// Xlib's macros last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

namespace qv::test {
namespace {

using X11Desktop = XSessionSuite;

// A zenity entry: the paste target. Return makes it print the entry's text.
struct PasteTarget {
  explicit PasteTarget(const std::string& title) {
    Child::Options o;
    o.capture_output = true;
    process = Child({"zenity", "--entry", "--title", title}, o);
    // A loaded machine takes long to start zenity.
    window = x::wait_window(title, 90s);
  }
  void wait_active() {
    if (!wait_until([&] { return x::active_window() == window; })) {
      throw std::runtime_error("the paste target did not become active");
    }
  }
  // Confirms the entry (the target must be active) and answers its text.
  std::string confirm() {
    wait_active();
    auto r = run_process({"xdotool", "key", "Return"});
    if (!r || r->exit_code != 0) throw std::runtime_error("xdotool key Return failed");
    return process.output(15s);
  }
  Child process;
  unsigned long window = 0;
};

// A profile whose store holds `settings`, for a headless run on the display.
struct Profile {
  explicit Profile(const json& settings) {
    write_file(dir / "config/quillovox-store.json", settings.dump());
  }
  HeadlessOptions options() const {
    HeadlessOptions o;
    o.profile_root = dir.str();
    o.env["QUILLOVOX_LOG_LEVEL"] = "debug";
    return o;
  }
  TempDir dir;
};

bool log_has(const HeadlessDriver& d, const std::string& text) {
  std::error_code ec;
  if (!std::filesystem::exists(d.log_path(), ec)) return false;
  return read_file(d.log_path()).find(text) != std::string::npos;
}

// A clipboard manager as the freedesktop protocol describes it: it owns
// CLIPBOARD_MANAGER, and on SAVE_TARGETS copies the clipboard's text and
// becomes the clipboard's owner.
// Asks for the clipboard's text as UTF-8 into `property` of `window` and
// reads it; none when refused or unanswered.
std::optional<std::string> read_clipboard(Display* d, Window window, Atom property) {
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                    property, window, CurrentTime);
  XFlush(d);
  XEvent e;
  bool got = wait_until(
      [&] { return XCheckTypedWindowEvent(d, window, SelectionNotify, &e) == True; }, 5s);
  if (!got || e.xselection.property == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                     &after, &data);
  std::string text = data != nullptr ? std::string(reinterpret_cast<char*>(data), count) : "";
  if (data != nullptr) XFree(data);
  return text;
}

class FakeClipboardManager {
 public:
  FakeClipboardManager() {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr)
      throw std::runtime_error("the fake clipboard manager cannot open the display");
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(d_, "CLIPBOARD_MANAGER", False);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    save_ = XInternAtom(d_, "SAVE_TARGETS", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    prop_ = XInternAtom(d_, "FAKE_MANAGER_DATA", False);
    XSetSelectionOwner(d_, manager_, w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeClipboardManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  void run() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    XEvent reply = selection_notify(r, None);
    if (r.selection == manager_ && r.target == save_) {
      if (auto text = fetch_clipboard()) {
        saved_ = *text;
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        reply.xselection.property = r.property;
      }
    } else if (r.selection == clipboard_ && saved_) {
      if (r.target == targets_) {
        long list[] = {static_cast<long>(targets_), static_cast<long>(utf8_)};
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        reply.xselection.property = r.property;
      } else if (r.target == utf8_) {
        XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(saved_->data()),
                        static_cast<int>(saved_->size()));
        reply.xselection.property = r.property;
      }
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  std::optional<std::string> fetch_clipboard() { return read_clipboard(d_, w_, prop_); }

  Display* d_ = nullptr;
  Window w_ = 0;
  Atom manager_, clipboard_, save_, targets_, utf8_, prop_;
  std::optional<std::string> saved_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A window that takes a paste as a slow application does: it asks for the
// clipboard `lag` after the paste keystroke.
class SlowPasteTarget {
 public:
  explicit SlowPasteTarget(std::chrono::milliseconds lag) : lag_(lag) {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) throw std::runtime_error("the slow paste target cannot open the display");
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
    const std::string title = "Slow paste target";
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_NAME", False),
                    XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XSelectInput(d_, w_, KeyPressMask);
    // A window mapped while the window manager is still starting stays
    // unmanaged: it is mapped again until the manager takes it.
    std::optional<unsigned long> managed;
    for (int attempt = 0; attempt < 30 && !managed; ++attempt) {
      XMapWindow(d_, w_);
      XSync(d_, False);
      wait_until([&] { return (managed = x::find_window(title)).has_value(); }, 3s);
      if (!managed) {
        XUnmapWindow(d_, w_);
        XSync(d_, False);
      }
    }
    if (!managed) throw std::runtime_error("the window manager did not take the slow paste target");
    window = *managed;
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPasteTarget() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  // The text the paste brought, once it came.
  std::optional<std::string> pasted() {
    std::lock_guard lock(mutex_);
    return pasted_;
  }

  unsigned long window = 0;

 private:
  void run() {
    std::optional<std::chrono::steady_clock::time_point> paste_at;
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == KeyPress && (e.xkey.state & ControlMask) != 0 &&
            XLookupKeysym(&e.xkey, 0) == XK_v) {
          paste_at = std::chrono::steady_clock::now() + lag_;
        }
      }
      if (paste_at && std::chrono::steady_clock::now() >= *paste_at) {
        paste_at.reset();
        auto text = read_clipboard(d_, w_, XInternAtom(d_, "SLOW_TARGET_DATA", False));
        std::lock_guard lock(mutex_);
        pasted_ = text.value_or("(nothing)");
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }

  std::chrono::milliseconds lag_;
  Display* d_ = nullptr;
  Window w_ = 0;
  std::mutex mutex_;
  std::optional<std::string> pasted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string text_of(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error();
}

std::string big_text(std::size_t size) {
  std::string s;
  s.reserve(size);
  for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " é\n";
  return s;
}

TEST_F(X11Desktop, ClipboardExchangesTextWithOtherPrograms) {
  auto cb = platform::X11Clipboard::open();
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->get_text().error(), "clipboard error: the clipboard is empty");

  // Ours, read by xclip; the large one goes incrementally.
  for (const std::string& text : {std::string("héllo wörld ✓"), big_text(1 << 20)}) {
    ASSERT_TRUE(cb->set_text(text).ok());
    EXPECT_EQ(xclip_read("clipboard"), text);
    EXPECT_EQ(text_of(cb->get_text()), text);
  }
  auto targets = run_process({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
  ASSERT_TRUE(targets && targets->exit_code == 0);
  EXPECT_NE(targets->out.find("UTF8_STRING"), std::string::npos);
  ASSERT_TRUE(cb->set_text("héllo").ok());
  auto latin1 = run_process({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"});
  ASSERT_TRUE(latin1);
  EXPECT_EQ(latin1->out, "h\xe9llo");

  // Theirs, read by us, large included.
  std::string theirs = big_text(3 << 20);
  Child owner = xclip_own("clipboard", theirs);
  EXPECT_EQ(text_of(cb->get_text()), theirs);

  // PRIMARY both ways, next to CLIPBOARD.
  ASSERT_TRUE(cb->set_primary_text("selected").ok());
  EXPECT_EQ(xclip_read("primary"), "selected");
  Child primary_owner = xclip_own("primary", "their selection");
  EXPECT_EQ(text_of(cb->get_primary_text()), "their selection");

  // Many threads at once: every call is answered.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if (cb->set_text("t" + std::to_string(i)).ok() && cb->get_text().ok()) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 80);
}

// An owner that streams INCR chunks without end: the read stops at its
// limit, takes no more, and the clipboard goes on serving. A limit smaller
// than the product's keeps the transfer well inside the call's deadline on a
// slow, instrumented build.
TEST_F(X11Desktop, AnEndlessSelectionIsReadUpToItsLimitOnly) {
  static_assert(platform::X11Clipboard::kMaxSelectionBytes == 64 * 1024 * 1024);
  constexpr std::size_t kChunk = 1 << 18;
  constexpr std::size_t kLimit = 16 * kChunk;
  auto cb = platform::X11Clipboard::open(nullptr, kLimit);
  ASSERT_TRUE(cb);
  {
    EndlessSelectionOwner owner(kChunk, 0ms);
    EXPECT_EQ(text_of(cb->get_text()), "error: clipboard error: the selection is too large");
    // At most the chunk taken last beyond the limit, and one sent after it.
    EXPECT_LE(owner.bytes_sent(), kLimit + 2 * kChunk);
    EXPECT_GE(owner.bytes_sent(), kLimit);
    ASSERT_TRUE(cb->set_text("ours again").ok());
    EXPECT_LE(owner.bytes_sent(), kLimit + 2 * kChunk);
  }
  // A later owner is read as usual.
  Child owner = xclip_own("clipboard", "plain text");
  ASSERT_TRUE(wait_until([&] { return text_of(cb->get_text()) == "plain text"; }));
}

// The user's text on the clipboard, the remembered paste target, and the
// program, whose insert delay leaves a loaded machine's paste target time
// to ask for the clipboard before it is restored.
struct PasteScene {
  PasteScene() {
    target.wait_active();
    EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  }
  Child previous = xclip_own("clipboard", "previous text");
  PasteTarget target{"Paste target"};
  Profile profile{json{{"advanced_insert_delay_ms", 1000}}};
  HeadlessDriver d{profile.options()};
};

TEST_F(X11Desktop, PastesIntoTheFocusedWindowAndRestoresTheClipboard) {
  PasteScene scene;
  auto& d = scene.d;
  EXPECT_EQ(d.call("inject_text", {{"text", "dictée ✓"}})["ok"], nullptr);
  EXPECT_EQ(d.wait_event("text_injected").value_or(json())["payload"], "dictée ✓");
  EXPECT_EQ(scene.target.confirm(), "dictée ✓\n");
  EXPECT_TRUE(wait_until([] { return xclip_read("clipboard") == "previous text"; }));
  EXPECT_TRUE(wait_until(
      [&] { return log_has(d, "Clipboard restored after successful conditional check"); }));
  EXPECT_EQ(d.finish(), 0);
}

// Remote dictation sends its texts without awaiting the answers: each is
// pasted once, in the order sent, and the user's text is back afterwards.
TEST_F(X11Desktop, InjectionsSentTogetherArePastedOnceEachInOrder) {
  PasteScene scene;
  auto& d = scene.d;
  std::string expected;
  for (int i = 1; i <= 8; ++i) {
    std::string text = fmt::format("w{}-", i);
    d.send_line(dump(json{{"id", i}, {"cmd", "inject_text"}, {"args", {{"text", text}}}}));
    expected += text;
  }
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(d.wait_answer(i, 90s)["ok"], nullptr) << i;
  EXPECT_EQ(scene.target.confirm(), expected + "\n");
  EXPECT_TRUE(wait_until([] { return xclip_read("clipboard") == "previous text"; }))
      << xclip_read("clipboard").value_or("(no text)");
  EXPECT_EQ(d.finish(), 0);
}

// The clipboard's text is the user's and comes back after a paste, even
// when it is the text an earlier paste left there.
TEST_F(X11Desktop, AClipboardTextEqualToAnEarlierPasteIsRestored) {
  {
    Child gone = xclip_own("clipboard", "x");
    gone.stop();  // an owner that quits leaves the clipboard empty
  }
  ASSERT_TRUE(wait_until([] { return !xclip_read("clipboard"); }));
  PasteTarget target("Paste target");
  target.wait_active();
  Profile profile(json{{"advanced_insert_delay_ms", 1000}});
  HeadlessDriver d(profile.options());
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  EXPECT_EQ(d.call("inject_text", {{"text", "one-"}})["ok"], nullptr);  // nothing to restore
  EXPECT_EQ(d.call("clipboard_copy", {{"text", "one-"}})["ok"], nullptr);
  EXPECT_EQ(d.call("inject_text", {{"text", "two-"}})["ok"], nullptr);
  EXPECT_EQ(target.confirm(), "one-two-\n");
  EXPECT_TRUE(wait_until([] { return xclip_read("clipboard") == "one-"; }))
      << xclip_read("clipboard").value_or("(no text)");
  EXPECT_EQ(d.finish(), 0);
}

// An injection waiting for its turn pastes into the window remembered when
// it was sent, not into one remembered while it waited.
TEST_F(X11Desktop, AQueuedInjectionPastesIntoTheWindowRememberedWhenItWasSent) {
  Child previous = xclip_own("clipboard", "previous text");
  PasteTarget first("First target");
  PasteTarget second("Second target");
  auto activate = [](const PasteTarget& t) {
    auto r = run_process({"xdotool", "windowactivate", "--sync", std::to_string(t.window)});
    return r && r->exit_code == 0;
  };
  // The first paste's insert delay holds the second one back.
  Profile profile(json{{"advanced_insert_delay_ms", 4000}});
  HeadlessDriver d(profile.options());
  ASSERT_TRUE(activate(first));
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  EXPECT_EQ(d.call("inject_text", {{"text", "one-"}})["ok"], nullptr);
  d.send_line(dump(json{{"id", 50}, {"cmd", "inject_text"}, {"args", {{"text", "two-"}}}}));
  ASSERT_TRUE(activate(second));
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  EXPECT_EQ(d.wait_answer(50, 60s)["ok"], nullptr);
  EXPECT_EQ(first.confirm(), "one-two-\n");
  ASSERT_TRUE(activate(second));
  EXPECT_EQ(second.confirm(), "\n");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(X11Desktop, AClipboardChangedDuringTheInsertDelayIsKept) {
  Child previous = xclip_own("clipboard", "previous text");
  PasteTarget target("Paste target");
  target.wait_active();
  Profile profile(json{{"advanced_insert_delay_ms", 5000}});
  HeadlessDriver d(profile.options());
  EXPECT_EQ(d.call("inject_text", {{"text", "injected"}})["ok"], nullptr);
  EXPECT_EQ(target.confirm(), "injected\n");  // pasted before the user copies
  Child user = xclip_own("clipboard", "user copy");
  EXPECT_TRUE(wait_until([&] {
    return log_has(d, "Skipped clipboard restore because clipboard changed after injection");
  }));
  EXPECT_EQ(xclip_read("clipboard"), "user copy");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(X11Desktop, ShiftInsertPastesTheInjectedTextFromBothSelections) {
  Child old_clip = xclip_own("clipboard", "old clip");
  Child old_primary = xclip_own("primary", "old primary");
  PasteTarget target("Paste target");
  target.wait_active();
  Profile profile(
      json{{"advanced_paste_shortcut", "shift_insert"}, {"advanced_insert_delay_ms", 3000}});
  HeadlessDriver d(profile.options());
  EXPECT_EQ(d.call("inject_text", {{"text", "fresh"}})["ok"], nullptr);
  // During the insert delay both selections hold the injected text…
  EXPECT_EQ(xclip_read("primary"), "fresh");
  EXPECT_EQ(xclip_read("clipboard"), "fresh");
  EXPECT_EQ(target.confirm(), "fresh\n");
  // …and afterwards both are back.
  EXPECT_TRUE(wait_until([] { return xclip_read("primary") == "old primary"; }));
  EXPECT_TRUE(wait_until([] { return xclip_read("clipboard") == "old clip"; }));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(X11Desktop, AHeldModifierDoesNotTurnThePasteIntoAnotherShortcut) {
  PasteTarget target("Paste target");
  target.wait_active();
  HeadlessDriver d;
  // Shift held past the wait: it is released for the paste and stays up.
  ASSERT_EQ(run_process({"xdotool", "keydown", "Shift_L"})->exit_code, 0);
  ASSERT_TRUE(x::key_down("Shift_L"));
  EXPECT_EQ(d.call("inject_text", {{"text", "typed with shift"}})["ok"], nullptr);
  EXPECT_FALSE(x::key_down("Shift_L"));
  EXPECT_FALSE(x::key_down("Control_L"));
  EXPECT_EQ(target.confirm(), "typed with shift\n");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(X11Desktop, TheRememberedWindowIsActivatedBeforeThePaste) {
  PasteTarget first("First target");
  first.wait_active();
  // The second paste's restore waits until the third target has pasted.
  Profile profile(json{{"advanced_insert_delay_ms", 3000}});
  HeadlessDriver d(profile.options());
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  PasteTarget second("Second target");
  second.wait_active();
  EXPECT_EQ(d.call("inject_text", {{"text", "for the first"}})["ok"], nullptr);
  EXPECT_EQ(x::active_window(), first.window);
  EXPECT_EQ(first.confirm(), "for the first\n");

  // The remembered window is gone: the paste goes to the focused one.
  ASSERT_EQ(run_process({"xdotool", "windowactivate", "--sync", std::to_string(second.window)})
                ->exit_code,
            0);
  EXPECT_EQ(d.call("cache_foreground_window")["ok"], nullptr);
  PasteTarget third("Third target");
  third.wait_active();
  second.process.stop();
  ASSERT_TRUE(wait_until([&] { return !x::window_exists(second.window); }));
  EXPECT_EQ(d.call("inject_text", {{"text", "for the third"}})["ok"], nullptr);
  EXPECT_EQ(third.confirm(), "for the third\n");
  EXPECT_EQ(d.finish(), 0);
  EXPECT_NE(d.stderr_text().find("is gone"), std::string::npos) << d.stderr_text();
}

TEST_F(X11Desktop, ActivationSendsNothingForTheActiveWindowAndReturnsOnceTheFocusMoved) {
  PasteTarget first("Activation first");
  first.wait_active();
  PasteTarget second("Activation second");
  second.wait_active();
  // Watch the activation requests sent to the window manager.
  Display* watch = XOpenDisplay(nullptr);
  ASSERT_NE(watch, nullptr);
  XSelectInput(watch, DefaultRootWindow(watch), SubstructureNotifyMask);
  XSync(watch, False);
  Atom net_active = XInternAtom(watch, "_NET_ACTIVE_WINDOW", False);
  auto hex = [](unsigned long w) { return fmt::format("0x{:x}", w); };

  auto desktop = platform::system_desktop();
  EXPECT_EQ(desktop->activate_window(hex(second.window)).kind, platform::Activation::AlreadyActive);
  EXPECT_EQ(desktop->activate_window(hex(first.window)).kind, platform::Activation::Activated);
  EXPECT_EQ(x::active_window(), first.window);  // no pause needed after the return
  // The first request the manager saw is the one for the inactive window.
  std::optional<unsigned long> requested;
  ASSERT_TRUE(wait_until([&] {
    while (!requested && XPending(watch) > 0) {
      XEvent e;
      XNextEvent(watch, &e);
      // Source 2 marks our requests (programs presenting themselves use 1).
      if (e.type == ClientMessage && e.xclient.message_type == net_active &&
          e.xclient.data.l[0] == 2)
        requested = e.xclient.window;
    }
    return requested.has_value();
  }));
  EXPECT_EQ(*requested, first.window);
  XCloseDisplay(watch);
}

TEST_F(X11Desktop, QuittingRunsPendingRestoresAndHandsTheClipboardToTheManager) {
  FakeClipboardManager manager;
  Child previous = xclip_own("clipboard", "previous text");
  PasteTarget target("Paste target");
  target.wait_active();
  // A restore due in a minute: the exit runs it within its own time bound.
  Profile profile(json{{"advanced_insert_delay_ms", 60000}});
  HeadlessDriver d(profile.options());
  EXPECT_EQ(d.call("inject_text", {{"text", "injected"}})["ok"], nullptr);
  EXPECT_EQ(target.confirm(), "injected\n");
  EXPECT_EQ(xclip_read("clipboard"), "injected");
  EXPECT_EQ(d.finish(), 0);
  // The program is gone; the manager now serves the restored text.
  EXPECT_EQ(xclip_read("clipboard"), "previous text");
}

// Quitting while a paste is on its way: the paste keeps its delays, so a
// target that asks for the text a little late still gets it, and the
// user's text comes back after the insert delay.
TEST_F(X11Desktop, QuittingDuringAPasteLetsItFinishBeforeTheRestore) {
  FakeClipboardManager manager;
  Child previous = xclip_own("clipboard", "previous text");
  SlowPasteTarget target(500ms);
  ASSERT_TRUE(wait_until([&] { return x::active_window() == target.window; }));
  Profile profile(json{{"advanced_paste_delay_ms", 1000}, {"advanced_insert_delay_ms", 3000}});
  HeadlessDriver d(profile.options());
  d.send_line(dump(json{{"id", 1}, {"cmd", "inject_text"}, {"args", {{"text", "injected"}}}}));
  // The text is on the clipboard: the paste delay has begun.
  ASSERT_TRUE(wait_until([] { return xclip_read("clipboard") == "injected"; }));
  EXPECT_EQ(d.finish(), 0);
  ASSERT_TRUE(wait_until([&] { return target.pasted().has_value(); }));
  EXPECT_EQ(target.pasted(), "injected");
  EXPECT_EQ(xclip_read("clipboard"), "previous text");
}

}  // namespace
}  // namespace qv::test
