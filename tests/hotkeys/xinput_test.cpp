// The modifier listener on a real X server (Xvfb + openbox) fed by XTEST key
// events: a double tap of Control is seen; Ctrl+A then Ctrl+C is not.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "hotkeys/modifier_listener.h"
#include "platform/desktop.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/x_session.h"

namespace qv::hotkeys {
namespace {

using namespace std::chrono_literals;

void keys(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QV_XTEST_KEYS};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Child driver(argv, {});
  ASSERT_EQ(driver.wait(10s), 0);
}

struct Listening {
  test::ScopedEnv no_wayland{"WAYLAND_DISPLAY", nullptr};
  test::LogCapture log;
  test::XSession x;
  test::FakeShell shell;
  storage::RuntimeStoragePaths paths;
  std::unique_ptr<state::App> app;
  std::mutex mutex;
  std::vector<std::string> calls;

  Listening() {
    app = std::make_unique<state::App>(shell, paths, state::build_app_context());
    set_modifier_listener_app(app.get());
    set_modifier_action_callback([this](const std::string& a) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(a);
    });
    apply_double_tap_profile_map({{"ctrl", "profile:1"}, {"shift", "profile:2"}});
  }
  ~Listening() {
    stop_modifier_listener();
    reset_modifier_listener_for_tests();
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  // The actions seen once the listener has counted `n` of them.
  std::vector<std::string> seen_after(std::size_t n) {
    test::wait_until([&] { return seen().size() >= n; }, 30s);
    return seen();
  }
};

const std::vector<std::string> kDoubleTap{"+Control_L", "sleep:30", "-Control_L", "sleep:80",
                                          "+Control_R", "sleep:30", "-Control_R"};
// A double tap of Shift: the listener reads keys in order, so once it has
// counted this one it has read every key sent before.
const std::vector<std::string> kShiftMarker{"+Shift_L", "sleep:30", "-Shift_L", "sleep:80",
                                            "+Shift_R", "sleep:30", "-Shift_R"};

std::vector<std::string> then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ModifierListenerX11, DoubleTapOfControlIsSeenOrdinaryShortcutsAreNot) {
  Listening l;
  ASSERT_TRUE(input_monitoring_granted());
  start_modifier_listener();
  ASSERT_TRUE(modifier_listener_running());
  start_modifier_listener();  // a running listener makes this a no-op
  // The listener selects its events on its own thread and says when it has.
  ASSERT_TRUE(test::wait_until(
      [&] { return l.log.text().find("macOS modifier listener started") != std::string::npos; },
      60s));

  keys(kDoubleTap);
  EXPECT_EQ(l.seen_after(1), (std::vector<std::string>{"profile:1"}));

  // Ctrl+A then Ctrl+C, quickly: no double tap. The pause after them is
  // longer than the double-tap window (the keys carry the server's times).
  keys(then({"+Control_L", "+a", "-a", "-Control_L", "sleep:60", "+Control_L", "+c", "-c",
             "-Control_L", "sleep:600"},
            kShiftMarker));
  EXPECT_EQ(l.seen_after(2), (std::vector<std::string>{"profile:1", "profile:2"}));

  // Our own paste chord is not the user's: a single tap right after it is
  // no double tap (the chord's Ctrl release would otherwise be the first).
  ASSERT_TRUE(platform::system_desktop()->send_chord(platform::Chord::CtrlV).ok());
  keys(then({"sleep:100", "+Control_L", "sleep:30", "-Control_L", "sleep:600"}, kShiftMarker));
  EXPECT_EQ(l.seen_after(3), (std::vector<std::string>{"profile:1", "profile:2", "profile:2"}));

  // Still listening: one more double tap of Control counts once.
  keys(then(kDoubleTap, kShiftMarker));
  EXPECT_EQ(l.seen_after(5), (std::vector<std::string>{"profile:1", "profile:2", "profile:2",
                                                       "profile:1", "profile:2"}));

  stop_modifier_listener();
  EXPECT_FALSE(modifier_listener_running());
}

// The pages poll the key access and start the listener when it is not
// running (a connection of their own each time) while it is stopped and
// started again and again elsewhere: no listener is left running unseen and
// every connection's bookkeeping stays whole (the memory checker build
// watches the latter).
TEST(ModifierListenerX11, RestartsWhilePagesPollLeaveOneListenerOrNone) {
  Listening l;
  test::LogCapture log;
  auto started = [&] {
    std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find("modifier listener started"); at != std::string::npos;
         at = text.find("modifier listener started", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(input_monitoring_granted());
  std::atomic<bool> done{false};
  std::thread pages([&] {
    while (!done.load()) {
      if (input_monitoring_granted() && !modifier_listener_running()) start_modifier_listener();
    }
  });
  for (int i = 0; i < 40; ++i) {
    std::size_t before = started();
    stop_modifier_listener();
    start_modifier_listener();
    if (i % 2 == 0) {  // half of them stopped once set up, half at once
      EXPECT_TRUE(test::wait_until([&] { return started() > before; }, 10s));
    }
  }
  done.store(true);
  pages.join();
  stop_modifier_listener();
  EXPECT_FALSE(modifier_listener_running());
  // Still able to listen afterwards.
  std::size_t before = started();
  start_modifier_listener();
  EXPECT_TRUE(modifier_listener_running());
  EXPECT_TRUE(test::wait_until([&] { return started() > before; }, 10s));
  stop_modifier_listener();
  EXPECT_FALSE(modifier_listener_running());
}

TEST(ModifierListenerX11, NotGrantedInAWaylandSessionOrWithoutDisplay) {
  {
    test::XSession x;
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_FALSE(input_monitoring_granted());
    start_modifier_listener();
    EXPECT_FALSE(modifier_listener_running());
  }
  test::ScopedEnv no_display("DISPLAY", nullptr);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  EXPECT_FALSE(input_monitoring_granted());
}

}  // namespace
}  // namespace qv::hotkeys
