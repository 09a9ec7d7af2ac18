// The listener's passes with a fake clock and a scripted device: connection
// changes and reopen pacing, the ignore flag and the cooldown, button words
// and newly pressed buttons.
#include <gtest/gtest.h>

#include <deque>

#include "speechmike/manager.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::speechmike {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Clock::time_point now = Clock::time_point(1000s);
  Now fn() {
    return [this] { return now; };
  }
};

class ScriptedDevice : public SpeechMikeDevice {
 public:
  std::deque<Report> reports;
  bool connected = true;
  std::optional<Report> read_report() override {
    if (reports.empty()) return std::nullopt;
    Report r = reports.front();
    reports.pop_front();
    return r;
  }
  Result<void> set_led(bool) override { return Ok(); }
  bool is_connected() override { return connected; }
};

Report word_report(std::uint16_t word) {
  Report r(10, 0);
  r[8] = static_cast<std::uint8_t>(word & 0xFF);
  r[9] = static_cast<std::uint8_t>(word >> 8);
  return r;
}

struct ListenerHarness {
  FakeClock clock;
  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  std::vector<std::string> actions;
  std::vector<bool> connections;
  int open_attempts = 0;
  bool open_succeeds = false;
  SpeechMikeManager manager;
  std::unique_ptr<ListenerLoop> loop;

  explicit ListenerHarness(bool with_device = true, bool mock = false)
      : manager(speechmike_button_map(), with_device ? device : nullptr, clock.fn()) {
    manager.set_actions({{"F1", "profile:1"}, {"REC", "profile:9"}, {"F2", "profile:2"}});
    manager.set_action_callback([this](const std::string& a) { actions.push_back(a); });
    manager.set_connection_callback([this](bool c) { connections.push_back(c); });
    ListenerConfig config;
    config.mock_hardware = mock;
    loop = std::make_unique<ListenerLoop>(manager, config, [this](std::uint16_t, std::uint16_t) {
      ++open_attempts;
      if (!open_succeeds)
        return Result<std::shared_ptr<SpeechMikeDevice>>(Err("device unavailable"));
      return Result<std::shared_ptr<SpeechMikeDevice>>(std::shared_ptr<SpeechMikeDevice>(device));
    });
    loop->begin();
  }
  // Feeds reports one per pass, `step` apart.
  void feed(std::initializer_list<Report> reports, std::chrono::milliseconds step = 100ms) {
    for (const auto& r : reports) {
      device->reports.push_back(r);
      loop->pass();
      clock.now += step;
    }
  }
};

TEST(SpeechMikeListener, ButtonWordsFromFullAndShortReports) {
  EXPECT_EQ(button_word(word_report(0x0002)), 0x0002);
  EXPECT_EQ(button_word(Report{0x11, 0x22, 0x02, 0x00}), 0x0002);
  EXPECT_EQ(button_word(Report{0x34, 0x12}), 0x1234);
  EXPECT_EQ(button_word(Report{0x01}), std::nullopt);
  EXPECT_EQ(button_word(Report{}), std::nullopt);
  // 12 bytes: still bytes 8 and 9.
  Report longer = word_report(0x0100);
  longer.push_back(0xFF);
  longer.push_back(0xFF);
  EXPECT_EQ(button_word(longer), 0x0100);
}

TEST(SpeechMikeListener, FirstReportAndCooldownAreIgnored) {
  test::ScopedEnv cooldown("QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", nullptr);
  ListenerHarness h;
  // The first report after the connection never triggers, whatever it holds.
  h.feed({word_report(0x0002), word_report(0)});
  // Within 750 ms of the connection: ignored (the word is still stored).
  h.feed({word_report(0x0002), word_report(0)});
  EXPECT_TRUE(h.actions.empty());
  h.clock.now += 750ms;
  h.feed({word_report(0x0002), word_report(0)});
  EXPECT_EQ(h.actions, std::vector<std::string>{"profile:1"});
}

TEST(SpeechMikeListener, CooldownVariable) {
  struct Case {
    const char* value;
    std::chrono::milliseconds wait;
    std::size_t actions;
  } cases[] = {{"0", 0ms, 1},
               {" 1000 ", 800ms, 0},
               {" 1000 ", 1000ms, 1},
               {"soon", 700ms, 0},
               {"soon", 750ms, 1}};
  for (const auto& c : cases) {
    test::ScopedEnv cooldown("QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", c.value);
    ListenerHarness h;
    h.device->reports.push_back(word_report(0));  // the ignored first report
    h.loop->pass();
    h.clock.now += c.wait;
    h.feed({word_report(0x0002)});
    EXPECT_EQ(h.actions.size(), c.actions) << c.value << " after " << c.wait.count();
  }
}

TEST(SpeechMikeListener, NewlyPressedButtonsFireOnce) {
  test::ScopedEnv cooldown("QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", "0");
  ListenerHarness h;
  h.feed({word_report(0)});
  // F1 and REC in one report both fire; holding them fires nothing more;
  // adding F2 fires F2 only; releases fire nothing; the unnamed bit 0x0040
  // and an unmapped button (F3) are silent; a 1-byte report is ignored.
  h.feed({word_report(0x0102), word_report(0x0102), word_report(0x0106), word_report(0x0004),
          word_report(0), word_report(0x0040), word_report(0x0008), Report{0x02},
          Report{0x11, 0x22, 0x02, 0x00}});
  std::vector<std::string> got = h.actions;
  ASSERT_EQ(got.size(), 4u);
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ(got, (std::vector<std::string>{"profile:1", "profile:9", "profile:2", "profile:1"}));

  // Without a callback a mapped press produces nothing.
  h.manager.set_action_callback(nullptr);
  h.feed({word_report(0), word_report(0x0002)});
  EXPECT_EQ(h.actions.size(), 4u);
}

TEST(SpeechMikeListener, ReconnectsEveryTwoSecondsAndReportsChanges) {
  test::ScopedEnv cooldown("QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", "0");
  ListenerHarness h;
  h.loop->pass();
  EXPECT_EQ(h.connections, std::vector<bool>{true});
  // Unplugged: the slot empties at the next read, the pass after reports it
  // and tries to open at once, then no more than every 2 s.
  h.device->connected = false;
  h.loop->pass();
  EXPECT_FALSE(h.manager.has_device());
  for (int i = 0; i < 45; ++i) {  // 4.5 s
    h.loop->pass();
    h.clock.now += 100ms;
  }
  EXPECT_EQ(h.connections, (std::vector<bool>{true, false}));
  EXPECT_EQ(h.open_attempts, 3);  // at 0, 2 and 4 s
  // Plugged back: connected, first report ignored, then presses work.
  h.device->connected = true;
  h.open_succeeds = true;
  h.clock.now += 2s;
  h.loop->pass();
  EXPECT_EQ(h.connections, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(h.manager.has_device());
  h.feed({word_report(0x0002), word_report(0), word_report(0x0002)});
  EXPECT_EQ(h.actions, std::vector<std::string>{"profile:1"});
}

TEST(SpeechMikeListener, AnOutageWarnsOnceAndWhenItsErrorChanges) {
  const char* kWarn =
      "[WARN][app_lib::speechmike] SpeechMike device unavailable (DeviceUnavailable)";
  const char* kDebug = "[DEBUG][app_lib::speechmike] SpeechMike device unavailable";
  test::LogCapture logs(log::Level::Debug);
  ListenerHarness h;
  std::string error = "device unavailable";
  h.loop = std::make_unique<ListenerLoop>(
      h.manager, ListenerConfig{}, [&](std::uint16_t, std::uint16_t) {
        ++h.open_attempts;
        if (h.open_succeeds)
          return Result<std::shared_ptr<SpeechMikeDevice>>(
              std::shared_ptr<SpeechMikeDevice>(h.device));
        return Result<std::shared_ptr<SpeechMikeDevice>>(Err(error));
      });
  h.loop->begin();
  h.loop->pass();
  h.device->connected = false;
  h.loop->pass();
  // Each step is one pass 2 s after the previous one; the level of the
  // "unavailable" line it writes, or the info line of a connection change.
  struct Step {
    const char* what;
    bool opens;
    const char* error;
    const char* expected;
  } steps[] = {
      {"unplugged: first failure", false, "device unavailable", kWarn},
      {"identical repeat", false, "device unavailable", kDebug},
      {"another repeat", false, "device unavailable", kDebug},
      {"the error changes", false, "hid layer gone", kWarn},
      {"plugged back", true, "", "SpeechMike device connected."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    h.open_succeeds = step.opens;
    h.device->connected = step.opens;
    error = step.error;
    auto before = logs.text().size();
    h.loop->pass();
    h.clock.now += 2s;
    auto added = logs.text().substr(before);
    EXPECT_NE(added.find(step.expected), std::string::npos) << added;
    if (step.expected == kDebug) {
      EXPECT_EQ(added.find("[WARN]"), std::string::npos) << added;
    }
  }
  // The next outage warns again; the disconnection keeps its info line.
  h.device->connected = false;
  h.loop->pass();
  h.open_succeeds = false;
  error = "device unavailable";
  auto before = logs.text().size();
  h.loop->pass();
  auto added = logs.text().substr(before);
  EXPECT_NE(added.find("SpeechMike device disconnected."), std::string::npos) << added;
  EXPECT_NE(added.find(kWarn), std::string::npos) << added;
}

TEST(SpeechMikeListener, SleepsUntilTheNextAttemptAndOpensADeviceThatAppeared) {
  ListenerHarness h(false);
  EXPECT_EQ(h.loop->idle_wait(), Clock::duration(100ms));  // first attempt at once
  h.loop->pass();
  EXPECT_EQ(h.open_attempts, 1);
  EXPECT_EQ(h.loop->idle_wait(), Clock::duration(2s));
  // Plugged in during the sleep: the pass after it opens the device.
  h.open_succeeds = true;
  h.clock.now += h.loop->idle_wait();
  h.loop->pass();
  EXPECT_EQ(h.open_attempts, 2);
  EXPECT_EQ(h.connections, std::vector<bool>{true});
  // With a device the passes are the poll interval apart.
  EXPECT_EQ(h.loop->idle_wait(), Clock::duration(100ms));
}

TEST(SpeechMikeListener, WithoutDeviceAtStartOpensOnFirstPass) {
  ListenerHarness h(false);
  h.loop->pass();
  EXPECT_EQ(h.open_attempts, 1);
  EXPECT_TRUE(h.connections.empty());  // never connected, nothing to report
}

TEST(SpeechMikeListener, MockModeReportsConnectedAtOnceAndNeverOpens) {
  test::ScopedEnv cooldown("QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", nullptr);
  ListenerHarness h(true, true);
  EXPECT_EQ(h.connections, std::vector<bool>{true});
  h.clock.now += 800ms;
  // The first simulated press is swallowed by the ignore flag; the second fires.
  h.feed({word_report(0x0002), word_report(0), word_report(0x0002), word_report(0)});
  EXPECT_EQ(h.actions, std::vector<std::string>{"profile:1"});
  EXPECT_EQ(h.connections, std::vector<bool>{true});
  EXPECT_EQ(h.open_attempts, 0);
}

TEST(SpeechMikeListener, ThreadStopsAndJoins) {
  auto mock = std::make_shared<MockSpeechMike>();
  SpeechMikeManager manager(speechmike_button_map(), mock);
  ListenerConfig config;
  config.mock_hardware = true;
  config.poll_interval = std::chrono::milliseconds(100000);  // the stop must wake it
  ASSERT_TRUE(manager.start_listener(config));
  EXPECT_TRUE(manager.listener_running());
  auto before = Clock::now();
  manager.stop_listener();
  EXPECT_FALSE(manager.listener_running());
  EXPECT_LT(Clock::now() - before, 5s);
}

}  // namespace
}  // namespace qv::speechmike
