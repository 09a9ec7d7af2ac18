// The device and hotkey commands through the real headless program: mock
// presses with the ignore flag and the cooldown, the profile maps stored and
// applied, the hotkey map kept across a restart.
#include <gtest/gtest.h>

#include <thread>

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

// Reads output for a while (events are read while waiting for something).
std::vector<json> payloads_after(test::HeadlessDriver& d, const std::string& name,
                                 std::chrono::milliseconds wait) {
  (void)d.wait_event("(none)", wait);
  return payloads(d, name);
}

json press(test::HeadlessDriver& d, int mask) {
  return d.call("mock_speechmike_press", {{"mask", mask}});
}

TEST(DevicesHeadless, MockPressesFollowTheProfileMaps) {
  test::HeadlessOptions options;
  options.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"}};
  test::HeadlessDriver d(options);
  EXPECT_EQ(d.call("get_speechmike_status"), (json{{"id", 1}, {"ok", true}}));
  // The first press is swallowed by the ignore flag and presses within the
  // cooldown after start are ignored: prime with one press after it.
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(press(d, 2).contains("ok"));
  EXPECT_TRUE(payloads_after(d, "speechmike_action", 400ms).empty());
  press(d, 2);
  auto first = d.wait_event("speechmike_action", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"], "profile:1");
  EXPECT_EQ((*first)["target"], "*");

  // A new map is stored without its null entries and applied at once.
  auto set = d.call("set_speechmike_profile_map", {{"mapping", {{"F1", 3}, {"F5", nullptr}}}});
  EXPECT_EQ(set["ok"], nullptr);
  EXPECT_EQ(d.call("get_speechmike_profile_map")["ok"], (json{{"F1", 3}}));
  EXPECT_EQ(json::parse(test::read_file(d.store_path()))["speechmike_profile_map"],
            (json{{"F1", 3}}));
  std::this_thread::sleep_for(300ms);  // past the debounce of the last action
  press(d, 2);
  EXPECT_EQ(payloads_after(d, "speechmike_action", 600ms),
            (std::vector<json>{"profile:1", "profile:3"}));

  // An empty map removes every button action.
  d.call("set_speechmike_profile_map", {{"mapping", json::object()}});
  press(d, 2);
  EXPECT_EQ(payloads_after(d, "speechmike_action", 600ms).size(), 2u);

  // Other action texts through configure_speechmike_actions (not stored).
  EXPECT_EQ(d.call("configure_speechmike_actions",
                   {{"mapping", {{"REC", "trigger_voice_transcription"}}}})["ok"],
            nullptr);
  press(d, 0x0100);
  EXPECT_EQ(payloads_after(d, "speechmike_action", 600ms).back(), "trigger_voice_transcription");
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
  options.env = {{"QUILLOVOX_MOCK_HARDWARE", "1"}, {"QUILLOVOX_MOCK_BACKEND", "1"}};
  test::HeadlessDriver d(options);
  // The cooldown counts from the device's start, not from the launch.
  ASSERT_TRUE(d.call("get_speechmike_status").contains("ok"));
  std::this_thread::sleep_for(900ms);
  press(d, 2);  // primes past the ignore flag
  std::this_thread::sleep_for(300ms);
  press(d, 2);
  auto states = [&] {
    std::vector<std::string> out;  // as sent to every window
    for (const auto& e : d.events()) {
      if (e.value("event", "") == "recording_state" && e["target"] == "*") {
        out.push_back(e["payload"]["state"]);
      }
    }
    return out;
  };
  for (int i = 0; i < 50 && states().empty(); ++i) (void)d.wait_event("(none)", 100ms);
  ASSERT_FALSE(states().empty()) << "no recording started";
  EXPECT_EQ(states().front(), "recording");
  std::this_thread::sleep_for(600ms);  // past the debounce and the too-short limit
  press(d, 2);
  for (int i = 0; i < 50 && states().back() != "idle"; ++i) (void)d.wait_event("(none)", 100ms);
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
