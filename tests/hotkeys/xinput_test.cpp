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
    apply_double_tap_profile_map({{"ctrl", "profile:1"}});
  }
  ~Listening() {
    stop_modifier_listener();
    reset_modifier_listener_for_tests();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

const std::vector<std::string> kDoubleTap{"+Control_L", "sleep:30", "-Control_L", "sleep:80",
                                          "+Control_R", "sleep:30", "-Control_R"};

TEST(ModifierListenerX11, DoubleTapOfControlIsSeenOrdinaryShortcutsAreNot) {
  Listening l;
  ASSERT_TRUE(input_monitoring_granted());
  start_modifier_listener();
  ASSERT_TRUE(modifier_listener_running());
  start_modifier_listener();  // a running listener makes this a no-op

  // The listener selects its events on its own thread: tap until it sees one.
  ASSERT_TRUE(test::wait_until(
      [&] {
        keys(kDoubleTap);
        if (l.count() > 0) return true;
        std::this_thread::sleep_for(500ms);
        return false;
      },
      10s));
  std::this_thread::sleep_for(500ms);
  std::size_t seen = l.count();
  EXPECT_EQ(l.calls.front(), "profile:1");

  // Ctrl+A then Ctrl+C, quickly: no double tap.
  keys(
      {"+Control_L", "+a", "-a", "-Control_L", "sleep:60", "+Control_L", "+c", "-c", "-Control_L"});
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(l.count(), seen);

  // Still listening: one more double tap counts once.
  keys(kDoubleTap);
  EXPECT_TRUE(test::wait_until([&] { return l.count() == seen + 1; }, 5s));

  // Our own paste chord is not the user's: a single tap right after it is
  // no double tap (the chord's Ctrl release would otherwise be the first).
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(platform::system_desktop()->send_chord(platform::Chord::CtrlV).ok());
  keys({"sleep:100", "+Control_L", "sleep:30", "-Control_L"});
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(l.count(), seen + 1);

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
