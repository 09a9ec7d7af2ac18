// The double-tap state machine with a fake clock, and what a recognised
// double tap does (map, event, shared callback).
#include "hotkeys/double_tap.h"

#include <gtest/gtest.h>

#include "hotkeys/modifier_listener.h"
#include "support/fake_shell.h"

namespace qv::hotkeys {
namespace {

using namespace std::chrono_literals;

// One step: a modifier change (key code and the flags after it) or an
// ordinary key press (code 0), at a time in ms.
struct Step {
  // Milliseconds after the run's start time, so 0 is the fake clock's 100 s. For a kKey step run()
  // reads neither this nor flags.
  int at_ms;
  int code;
  std::uint64_t flags;
};
// One-letter aliases for the flag bits. A tap's down step carries one, and its up step carries 0,
// so a release is seen as the flags falling to zero.
constexpr std::uint64_t S = kShiftFlag;
constexpr std::uint64_t C = kControlFlag;
constexpr int kKey = 0;

// A fresh detector per sequence, so no case inherits another's half-finished tap. Every name that
// on_modifier_change returns is kept in order. An ordinary key press goes to on_key_press without
// a time.
std::vector<std::string> run(const std::vector<Step>& steps) {
  DoubleTapDetector d;
  std::vector<std::string> out;
  Clock::time_point start(100s);
  for (const auto& s : steps) {
    if (s.code == kKey) {
      d.on_key_press();
      continue;
    }
    if (auto name =
            d.on_modifier_change(s.code, s.flags, start + std::chrono::milliseconds(s.at_ms))) {
      out.push_back(*name);
    }
  }
  return out;
}

// A tap of a key: down at t, up at t+40.
std::vector<Step> tap(int code, std::uint64_t bit, int t) {
  // Example: tap(kShiftLeft, S, 100) gives {100, kShiftLeft, S} then {140, kShiftLeft, 0}. Two
  // taps started 420 ms apart therefore have releases 420 ms apart too.
  return {{t, code, bit}, {t + 40, code, 0}};
}
// The left side is taken by value, so each + copies it and appends the right, which lets cases
// chain taps without touching the operands.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Window trace: taps at 0 and 420 release at 40 and 460, 420 apart, and trigger. At 421 the gap is
// 421, and nothing triggers. A third tap at 800 releases at 840, 379 after the second, and pairs
// with it. Once a pair triggers, the next tap starts a new pair.
TEST(DoubleTap, Table) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> triggers;
  } cases[] = {
      {"left then right Ctrl", tap(kControlLeft, C, 0) + tap(kControlRight, C, 200), {"ctrl"}},
      {"left then right Shift", tap(kShiftLeft, S, 0) + tap(kShiftRight, S, 100), {"shift"}},
      {"triple tap: the second release triggers, the third starts anew",
       tap(kShiftLeft, S, 0) + tap(kShiftLeft, S, 100) + tap(kShiftLeft, S, 200),
       {"shift"}},
      {"fourth tap completes the next pair",
       tap(kShiftLeft, S, 0) + tap(kShiftLeft, S, 100) + tap(kShiftLeft, S, 200) +
           tap(kShiftLeft, S, 300),
       {"shift", "shift"}},
      {"releases 420 ms apart", tap(kControlLeft, C, 0) + tap(kControlLeft, C, 420), {"ctrl"}},
      {"releases 421 ms apart", tap(kControlLeft, C, 0) + tap(kControlLeft, C, 421), {}},
      {"421 then within 420 of the second",
       tap(kControlLeft, C, 0) + tap(kControlLeft, C, 421) + tap(kControlLeft, C, 800),
       {"ctrl"}},
      {"another modifier in between",
       tap(kControlLeft, C, 0) + tap(kOtherModifier, 0, 100) + tap(kControlLeft, C, 200),
       {}},
      {"an ordinary key in between",
       tap(kControlLeft, C, 0) + std::vector<Step>{{100, kKey, 0}} + tap(kControlLeft, C, 200),
       {}},
      {"Ctrl+A then Ctrl+C",
       std::vector<Step>{{0, kControlLeft, C},
                         {20, kKey, 0},
                         {60, kControlLeft, 0},
                         {150, kControlLeft, C},
                         {170, kKey, 0},
                         {210, kControlLeft, 0}},
       {}},
      {"two capitals typed with Shift",
       std::vector<Step>{{0, kShiftLeft, S},
                         {20, kKey, 0},
                         {60, kShiftLeft, 0},
                         {150, kShiftLeft, S},
                         {170, kKey, 0},
                         {210, kShiftLeft, 0}},
       {}},
      {"Shift_L held while Shift_R is tapped is no release",
       std::vector<Step>{{0, kShiftLeft, S},
                         {20, kShiftRight, S},
                         {60, kShiftRight, S},
                         {100, kShiftRight, S},
                         {140, kShiftRight, S},
                         {300, kShiftLeft, 0}},
       {}},
      {"Ctrl and Shift taps do not pair", tap(kControlLeft, C, 0) + tap(kShiftLeft, S, 100), {}},
      {"a release without its press",
       std::vector<Step>{{0, kControlLeft, 0}} + tap(kControlLeft, C, 100),
       {}},
  };
  // The case name is streamed into the failure message, since a bare table would not say which row
  // broke.
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.triggers) << c.name;
}

// Builds a real App over a FakeShell and installs it in the modifier listener. App must exist
// first because its raw pointer is what the listener gets. Actions reaching the shared callback
// are collected in calls.
struct Pipeline {
  test::FakeShell shell;
  storage::RuntimeStoragePaths paths;
  std::unique_ptr<state::App> app;
  std::vector<std::string> calls;
  Pipeline() {
    app = std::make_unique<state::App>(shell, paths, state::build_app_context());
    set_modifier_listener_app(app.get());
    set_modifier_action_callback([this](const std::string& a) { calls.push_back(a); });
  }
  // Clears the listener's installed app and callback, since the App they point at dies with this
  // object.
  ~Pipeline() { reset_modifier_listener_for_tests(); }
};

// Only shift and ctrl entries whose action is not blank survive. Here alt is dropped, and so is
// ctrl with its whitespace-only action.
TEST(DoubleTap, MapKeepsShiftAndCtrlWithAnAction) {
  Pipeline p;
  apply_double_tap_profile_map({{"alt", "profile:3"}, {"shift", "profile:1"}, {"ctrl", "  "}});
  EXPECT_EQ(double_tap_map(), (std::map<std::string, std::string>{{"shift", "profile:1"}}));
  trigger_double_tap("ctrl");  // not mapped: nothing at all
  EXPECT_TRUE(p.shell.events().empty());
  EXPECT_TRUE(p.calls.empty());
  // A mapped tap does two things: it broadcasts hotkey_triggered to every window ("*") with the
  // action as payload, and it hands the same action to the callback once.
  trigger_double_tap("shift");
  auto events = p.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "hotkey_triggered");
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload, "profile:1");
  EXPECT_EQ(p.calls, std::vector<std::string>{"profile:1"});
}

}  // namespace
}  // namespace qv::hotkeys
