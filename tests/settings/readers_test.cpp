/*
 * Checks the readers that pull typed settings out of a Store, and the first-start setup defaults.
 * Each reader is expected to skip entries of the wrong type and fall back to a default when the
 * store pointer is null. The tests build stores straight from in-memory JSON through store_with,
 * then read them back through the public readers or `get` and `snapshot`.
 */
#include "settings/readers.h"

#include <gtest/gtest.h>

#include "app/setup.h"
#include "support/temp_dir.h"

namespace qv::settings {
namespace {

// Stores that are never opened from disk; automatic saves land in a
// throw-away folder.
std::shared_ptr<Store> store_with(json values) {
  // The static folder lasts for the whole test binary, so every store built here points at the
  // same store.json path; the values come from the constructor, not from that file.
  static test::TempDir dir;
  return std::make_shared<Store>((dir / "store.json").string(), std::move(values));
}

TEST(Readers, ProfileMapsKeepNonNegativeIntegersOnly) {
  auto s = store_with({{"speechmike_profile_map",
                        {{"F1", 5}, {"F2", "x"}, {"F3", -1}, {"F4", 2.5}, {"F5", nullptr}}},
                       {"double_tap_profile_map", "not an object"}});
  // Only F1 survives: the string, negative, fractional and null values are all dropped. A map
  // stored as a non-object reads as empty.
  EXPECT_EQ(read_speechmike_profile_map(s.get()), (ProfileMap{{"F1", 5}}));
  EXPECT_TRUE(read_double_tap_profile_map(s.get()).empty());
  EXPECT_TRUE(read_speechmike_profile_map(nullptr).empty());
}

TEST(Readers, UpdateChannelStartupAndHotkeys) {
  struct Case {
    json value;
    std::string channel;
  } cases[] = {{"  BETA ", "beta"}, {"beta", "beta"}, {"alpha", "stable"}, {1, "stable"}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_update_settings(store_with({{"update_channel", c.value}}).get()).channel,
              c.channel);
  }
  EXPECT_EQ(read_update_settings(nullptr).channel, "stable");
  // The string "true" is not a JSON bool, so the flag stays off.
  EXPECT_FALSE(read_startup_settings(store_with({{"start_minimized_to_tray", "true"}}).get())
                   .minimize_to_tray_on_launch);
  EXPECT_TRUE(read_startup_settings(store_with({{"start_minimized_to_tray", true}}).get())
                  .minimize_to_tray_on_launch);
  auto hk = read_hotkeys(
      store_with({{"hotkeys", {{"Ctrl+1", "trigger_voice_transcription"}, {"Ctrl+2", 7}}}}).get());
  EXPECT_EQ(hk, (std::map<std::string, std::string>{{"Ctrl+1", "trigger_voice_transcription"}}));
  // A numeric timestamp is not accepted; only an absent value is reported.
  EXPECT_EQ(read_sync_last_pull_at(store_with({{"sync_last_pull_at", 5}}).get()), std::nullopt);
}

TEST(Readers, AudioFormat) {
  // Leading dots, surrounding spaces and case are ignored, so " .MP3 " and "..mp3" both count as
  // mp3. Only "ogg" and "wav" turn it off, and a number or null keeps the mp3 default.
  for (auto [value, mp3] : {std::pair<json, bool>{" .MP3 ", true},
                            {"..mp3", true},
                            {"ogg", false},
                            {"wav", false},
                            {5, true},
                            {nullptr, true}}) {
    EXPECT_EQ(read_recording_format_is_mp3(store_with({{"recording_audio_format", value}}).get()),
              mp3)
        << value.dump();
  }
  EXPECT_TRUE(read_recording_format_is_mp3(nullptr));
}

TEST(Readers, MaxSecondsClampsAndMigratesTheOldDefaultOnce) {
  struct Case {
    json stored;
    std::uint64_t used;
    // A nullopt here means the read must leave the stored value as it was.
    std::optional<json> written;
  } cases[] = {
      {300, 600, json(600)},   {10, 30, json(30)},         {45, 45, std::nullopt},
      {601, 600, json(600)},   {"120", 600, std::nullopt}, {120.5, 600, std::nullopt},
      {-5, 600, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = store_with({{"recording_max_seconds", c.stored}});
    EXPECT_EQ(read_recording_max_seconds(s.get()), c.used) << c.stored.dump();
    // `value_or(c.stored)` turns "nothing written" into "still equals the stored value". For
    // example 300 reads as 600 and is rewritten, 10 is clamped up to 30, and 601 is clamped down
    // to 600. Invalid values such as "120", 120.5 and -5 are used as 600 but never rewritten.
    EXPECT_EQ(s->get("recording_max_seconds"), c.written.value_or(c.stored)) << c.stored.dump();
  }
  // After the migration a user's choice of 300 holds.
  auto s = store_with({{"recording_max_seconds", 300}});
  EXPECT_EQ(read_recording_max_seconds(s.get()), 600u);
  s->set("recording_max_seconds", 300);
  // This second read of the same value 300 is not migrated.
  EXPECT_EQ(read_recording_max_seconds(s.get()), 300u);
  EXPECT_EQ(read_recording_max_seconds(nullptr), 600u);
}

TEST(Readers, SetupMissingHelpers) {
  auto s = store_with({{"blank", "  "},
                       {"text", "x"},
                       {"null", nullptr},
                       {"neg", -1},
                       {"frac", 1.5},
                       {"num", 3},
                       {"flag", false},
                       {"obj", json::object()}});
  // A string made only of spaces counts as missing, as do null and an absent key.
  EXPECT_TRUE(store_string_missing(*s, "blank"));
  EXPECT_TRUE(store_string_missing(*s, "null"));
  EXPECT_TRUE(store_string_missing(*s, "absent"));
  EXPECT_FALSE(store_string_missing(*s, "text"));
  // A number stored under the key is not reported as a missing string.
  EXPECT_FALSE(store_string_missing(*s, "num"));
  // Only a non-negative integer counts as a present number, so negative, fractional, text, null
  // and absent all report missing.
  for (const char* k : {"neg", "frac", "text", "null", "absent"})
    EXPECT_TRUE(store_number_missing(*s, k)) << k;
  EXPECT_FALSE(store_number_missing(*s, "num"));
  EXPECT_FALSE(store_bool_missing(*s, "flag"));
  EXPECT_TRUE(store_bool_missing(*s, "text"));
  EXPECT_FALSE(store_object_missing(*s, "obj"));
  EXPECT_TRUE(store_object_missing(*s, "num"));
}

// Each ScopedEnv given nullptr unsets its variable for the fixture's lifetime. The device label is
// pinned to "Desk" so the written label can be checked.
class SetupDefaults : public ::testing::Test {
 protected:
  test::ScopedEnv platform{"QUILLOVOX_DEVICE_PLATFORM", nullptr};
  test::ScopedEnv voice{"QUILLOVOX_VOICE_PROFILE_ID", nullptr};
  test::ScopedEnv hk_voice{"QUILLOVOX_HOTKEY_VOICE", nullptr};
  test::ScopedEnv hk_dual{"QUILLOVOX_HOTKEY_DUAL", nullptr};
  test::ScopedEnv hk_text{"QUILLOVOX_HOTKEY_TEXT_ACTION", nullptr};
  test::ScopedEnv label{"QUILLOVOX_DEVICE_LABEL", "Desk"};
  test::ScopedEnv id{"QUILLOVOX_DEVICE_ID", nullptr};
};

TEST_F(SetupDefaults, FirstStartWritesEveryDefaultSecondWritesNothing) {
  auto s = store_with(json::object());
  EXPECT_TRUE(app::apply_setup_defaults(*s));
  auto v = s->snapshot();
  EXPECT_EQ(v["device_label"], "Desk");
  // With the platform variable unset, the default platform is "desktop-linux".
  EXPECT_EQ(v["device_platform"], "desktop-linux");
  EXPECT_EQ(v["history_retention_days"], 30);
  EXPECT_EQ(v["sync_retention_days"], 7);
  EXPECT_EQ(v["speechmike_profile_map"], json({{"F1", 1}, {"F2", 2}, {"F3", 3}, {"F4", 4}}));
  EXPECT_EQ(v["double_tap_profile_map"], json({{"ctrl", 1}}));
  // Without the hotkey and voice profile variables, neither key is written.
  EXPECT_FALSE(v.contains("hotkeys"));
  EXPECT_FALSE(v.contains("voice_profile_id"));
  EXPECT_FALSE(app::apply_setup_defaults(*s));
  EXPECT_EQ(s->snapshot(), v);
}

TEST_F(SetupDefaults, EnvironmentDrivenValues) {
  // These locals override the fixture's unset variables for this test only.
  test::ScopedEnv p("QUILLOVOX_DEVICE_PLATFORM", "windows");
  test::ScopedEnv vp("QUILLOVOX_VOICE_PROFILE_ID", "12");
  test::ScopedEnv a("QUILLOVOX_HOTKEY_VOICE", " Ctrl+Alt+V ");
  test::ScopedEnv b("QUILLOVOX_HOTKEY_DUAL", "Ctrl+Alt+V");
  // Only a valid non-negative integer already stored, here 7, is kept. Null, text, negative and
  // fractional values are replaced by the environment's 12.
  for (auto [stored, expected] :
       {std::pair<json, json>{7, 7}, {nullptr, 12}, {"7", 12}, {-1, 12}, {2.5, 12}}) {
    auto s = store_with({{"device_platform", "desktop-macos"},
                         {"voice_profile_id", stored},
                         {"history_retention_days", nullptr}});
    app::apply_setup_defaults(*s);
    EXPECT_EQ(s->get("voice_profile_id"), expected) << stored.dump();
    // The environment platform "windows" replaces the stored "desktop-macos" and is written with
    // the "desktop-" prefix.
    EXPECT_EQ(s->get("device_platform"), json("desktop-windows"));
    EXPECT_EQ(s->get("history_retention_days"), json(nullptr));  // a stored null stays
    // The voice and dual variables give the same combination once trimmed, and the result is a
    // single entry mapped to the dual action.
    EXPECT_EQ(s->get("hotkeys"), json({{"Ctrl+Alt+V", "dual_transcription_reconcile"}}));
  }
  // A hotkeys object that is already present, even an empty one, is not filled in.
  auto kept = store_with({{"hotkeys", json::object()}});
  app::apply_setup_defaults(*kept);
  EXPECT_EQ(kept->get("hotkeys"), json::object());
}

}  // namespace
}  // namespace qv::settings
