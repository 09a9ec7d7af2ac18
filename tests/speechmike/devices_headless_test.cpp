// The device and hotkey commands through the real headless program: mock
// presses with the ignore flag and the cooldown, the profile maps stored and
// applied, the hotkey map kept across a restart.
#include <gtest/gtest.h>

#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace qv::speechmike {
namespace {

using namespace std::chrono_literals;

std::vector<json> payloads(test::HeadlessDriver& d, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : d.events()) {
    if (e.value("event", "") == name) out.push_back(e["payload"]);
  }
  return out;
}

// Reads output until `n` events of `name` have arrived (or 10 s passed).
std::vector<json> wait_payloads(test::HeadlessDriver& d, const std::string& name, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (payloads(d, name).size() < n && std::chrono::steady_clock::now() < deadline) {
    (void)d.wait_event("(none)", 50ms);
  }
  return payloads(d, name);
}

json press(test::HeadlessDriver& d, int mask) {
  return d.call("mock_speechmike_press", {{"mask", mask}});
}

TEST(DevicesHeadless, MockPressesFollowTheProfileMaps) {
  // The ignore flag and the cooldown have their own tests with a clock of
  // their own; here presses count from the connection on. The device's
  // reports are read in order on one thread, so the event of a later press
  // tells that the earlier ones have been handled.
  test::HeadlessOptions options;
  options.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"},
                 {"QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", "0"}};
  test::HeadlessDriver d(options);
  EXPECT_EQ(d.call("get_speechmike_status"), (json{{"id", 1}, {"ok", true}}));
  // The first press is swallowed by the ignore flag of the new connection.
  ASSERT_TRUE(press(d, 2).contains("ok"));
  press(d, 2);
  auto first = d.wait_event("speechmike_action", 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"], "profile:1");
  EXPECT_EQ((*first)["target"], "*");
  EXPECT_EQ(payloads(d, "speechmike_action").size(), 1u);

  // A new map is stored without its null entries and applied at once.
  auto set = d.call("set_speechmike_profile_map", {{"mapping", {{"F1", 3}, {"F5", nullptr}}}});
  EXPECT_EQ(set["ok"], nullptr);
  EXPECT_EQ(d.call("get_speechmike_profile_map")["ok"], (json{{"F1", 3}}));
  EXPECT_EQ(json::parse(test::read_file(d.store_path()))["speechmike_profile_map"],
            (json{{"F1", 3}}));
  press(d, 2);  // another action text: no debounce
  EXPECT_EQ(wait_payloads(d, "speechmike_action", 2),
            (std::vector<json>{"profile:1", "profile:3"}));

  // An empty map removes every button action; other action texts come
  // through configure_speechmike_actions (not stored), and that press's
  // event shows the one before it gave none.
  d.call("set_speechmike_profile_map", {{"mapping", json::object()}});
  press(d, 2);
  EXPECT_EQ(d.call("configure_speechmike_actions",
                   {{"mapping", {{"REC", "trigger_voice_transcription"}}}})["ok"],
            nullptr);
  press(d, 0x0100);
  EXPECT_EQ(wait_payloads(d, "speechmike_action", 3),
            (std::vector<json>{"profile:1", "profile:3", "trigger_voice_transcription"}));
  EXPECT_EQ(json::parse(test::read_file(d.store_path()))["speechmike_profile_map"], json::object());

  // The double-tap map.
  EXPECT_EQ(d.call("get_double_tap_profile_map")["ok"], (json{{"ctrl", 1}}));
  d.call("set_double_tap_profile_map", {{"mapping", {{"ctrl", 2}, {"shift", nullptr}}}});
  EXPECT_EQ(d.call("get_double_tap_profile_map")["ok"], (json{{"ctrl", 2}}));

  // Bad input is refused and changes nothing.
  auto bad = d.call("set_double_tap_profile_map", {{"mapping", {{"ctrl", -1}}}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_EQ(bad["error"].get<std::string>().rfind(
                "invalid args `mapping` for command `set_double_tap_profile_map`: ", 0),
            0u)
      << bad;
  EXPECT_EQ(d.call("get_double_tap_profile_map")["ok"], (json{{"ctrl", 2}}));
  EXPECT_TRUE(d.call("mock_speechmike_press", {{"mask", 70000}}).contains("error"));

  EXPECT_EQ(d.call("set_record_led", {{"enabled", true}})["ok"], nullptr);
  EXPECT_EQ(d.finish(), 0);
}

// With mock hardware and the mock service, a press of F1 starts a voice
// recording with profile 1 and a press 250 ms later stops it.
TEST(DevicesHeadless, PressesStartAndStopARecording) {
  test::HeadlessOptions options;
  // No connection cooldown, and the debounce's log line to tell a swallowed
  // press from a slow one.
  options.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"},
                 {"QUILLOVOX_MOCK_BACKEND", "1"},
                 {"QUILLOVOX_SPEECHMIKE_CONNECT_COOLDOWN_MS", "0"},
                 {"QUILLOVOX_LOG_LEVEL", "debug"}};
  test::HeadlessDriver d(options);
  press(d, 2);  // swallowed by the ignore flag of the new connection
  press(d, 2);
  ASSERT_TRUE(d.wait_event("speechmike_action", 10s)) << "no recording started";
  auto states = [&] {
    std::vector<std::string> out;  // as sent to every window
    for (const auto& e : d.events()) {
      if (e.value("event", "") == "recording_state" && e["target"] == "*") {
        out.push_back(e["payload"]["state"]);
      }
    }
    return out;
  };
  auto debounced = [&] {
    const std::string log = d.stderr_text();
    std::size_t n = 0;
    for (auto at = log.find("Debounced action: profile:1"); at != std::string::npos;
         at = log.find("Debounced action: profile:1", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 100 && states().empty(); ++i) (void)d.wait_event("(none)", 100ms);
  ASSERT_EQ(states(), std::vector<std::string>{"recording"});
  // Presses within the debounce after the start are dropped (and logged):
  // press until one stops the recording, each press's outcome seen first.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t presses = 0;
  while (payloads(d, "speechmike_action").size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    press(d, 2);
    ++presses;
    while (payloads(d, "speechmike_action").size() - 1 + debounced() < presses &&
           std::chrono::steady_clock::now() < deadline) {
      (void)d.wait_event("(none)", 50ms);
    }
  }
  for (int i = 0; i < 100 && (states().empty() || states().back() != "idle"); ++i) {
    (void)d.wait_event("(none)", 100ms);
  }
  EXPECT_EQ(states(), (std::vector<std::string>{"recording", "processing", "idle"}));
  auto actions = payloads(d, "speechmike_action");
  EXPECT_EQ(actions, (std::vector<json>{"profile:1", "profile:1"}));
  EXPECT_EQ(d.finish(), 0);
}

TEST(DevicesHeadless, HotkeysPersistAcrossARestart) {
  test::TempDir profile;
  json expected = {{"Ctrl+Alt+V", "dual_transcription_reconcile"},
                   {" Ctrl+Alt+V", "trigger_voice_transcription"}};
  {
    test::HeadlessOptions options;
    options.profile_root = profile.path().string();
    test::HeadlessDriver d(options);
    EXPECT_EQ(d.call("list_hotkeys")["ok"], json::object());
    d.call("register_hotkey",
           {{"combination", "Ctrl+Alt+V"}, {"action", "trigger_voice_transcription"}});
    d.call("register_hotkey",
           {{"combination", "Ctrl+Alt+V"}, {"action", "dual_transcription_reconcile"}});
    d.call("register_hotkey",
           {{"combination", " Ctrl+Alt+V"}, {"action", "trigger_voice_transcription"}});
    d.call("register_hotkey", {{"combination", "Ctrl+9"}, {"action", "x"}});
    EXPECT_EQ(d.call("unregister_hotkey", {{"combination", "Ctrl+9"}})["ok"], nullptr);
    EXPECT_EQ(d.call("unregister_hotkey", {{"combination", "nothing"}})["ok"], nullptr);
    EXPECT_EQ(d.call("list_hotkeys")["ok"], expected);
    EXPECT_EQ(d.call("trigger_hotkey", {{"combination", "Ctrl+Alt+V"}})["ok"], nullptr);
    EXPECT_EQ(d.call("trigger_hotkey", {{"combination", "Ctrl+0"}})["ok"], nullptr);
    EXPECT_EQ(payloads(d, "hotkey_triggered"),
              (std::vector<json>{"dual_transcription_reconcile", "unknown"}));
    // Without mock hardware there is no mock device (and no SpeechMike here).
    EXPECT_EQ(d.call("mock_speechmike_press", {{"mask", 2}})["error"], "device unavailable");
    EXPECT_EQ(d.call("get_speechmike_status")["ok"], false);
    EXPECT_EQ(d.call("set_record_led", {{"enabled", true}})["ok"], nullptr);
    EXPECT_EQ(d.finish(), 0);
    EXPECT_NE(d.stderr_text().find(
                  "SpeechMike real device unavailable (device unavailable); waiting for device"),
              std::string::npos);
  }
  test::HeadlessOptions options;
  options.profile_root = profile.path().string();
  test::HeadlessDriver again(options);
  EXPECT_EQ(again.call("list_hotkeys")["ok"], expected);
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace qv::speechmike
