// The settings commands: their normalisers and clamps in-process, then the
// stored keys, restarts, the retention run and a failing save through the
// real headless program, with jq and sqlite3 as outside checks.
#include "app/settings_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "history/database.h"
#include "history/history_fixture.h"
#include "settings/store.h"
#include "support/fake_shell.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Runs the settings commands in-process against a store file seeded with the given JSON, with a
// fake shell, and registers no other commands.
struct Harness {
  TempDir dir;
  FakeShell shell;
  storage::RuntimeStoragePaths paths;
  std::unique_ptr<state::App> app;
  commands::CommandTable table;

  explicit Harness(const json& stored = json::object()) {
    // The stores are reset both when a Harness is built and when it is destroyed, so each case
    // reads only the file it wrote.
    settings::reset_stores_for_tests();
    paths.store_path = (dir / "quillovox-store.json").string();
    write_file(paths.store_path, stored.dump());
    app = std::make_unique<state::App>(shell, paths, state::build_app_context());
    app->manage(std::make_shared<state::AppState>());
    app::register_settings_commands(table);
  }
  ~Harness() { settings::reset_stores_for_tests(); }
  commands::Answer call(const std::string& name, json args = json::object()) {
    std::optional<commands::Answer> answer;
    table.dispatch(*app, name, commands::Payload{std::move(args)},
                   [&](commands::Answer a) { answer = std::move(a); });
    // The answer is read as soon as dispatch returns, so dispatch must have called back by then.
    return std::move(*answer);
  }
  // The answer as JSON text, or the error text.
  std::string text(const std::string& name, json args = json::object()) {
    auto a = call(name, std::move(args));
    // A successful answer is compared as its JSON text; a failure is compared as its error text.
    return a ? a->dump() : a.error();
  }
  // Reads the file on disk, so the checks see what was saved, not what is held in memory.
  json file() { return json::parse(read_file(paths.store_path)); }
};

TEST(SettingsCommands, SettersNormaliseAndClamp) {
  struct Case {
    const char* command;
    json settings;
    const char* answer;
    json stored;  // the keys of the file after the save
  };
  // Traced cases: "  ..MP3 " is trimmed and loses its dots, becoming mp3; 10 s is raised to 30 and
  // 3600 is lowered to 600; wav is refused and ogg is used. Sync retention 0 becomes 1 and 45
  // becomes 30. An unknown channel becomes stable, " Command+V " becomes cmd_v, PASTE becomes
  // clipboard and typing becomes auto. Arrays fill the fields by position.
  const std::vector<Case> cases = {
      {"set_recording_settings",
       {{"audio_format", "OGG"}},
       R"({"audio_format":"ogg","max_recording_seconds":600})",
       {{"recording_audio_format", "ogg"}, {"recording_max_seconds", 600}}},
      {"set_recording_settings",
       {{"audio_format", "  ..MP3 "}, {"max_recording_seconds", 10}},
       R"({"audio_format":"mp3","max_recording_seconds":30})",
       {{"recording_audio_format", "mp3"}, {"recording_max_seconds", 30}}},
      {"set_recording_settings",
       {{"audio_format", "wav"}, {"max_recording_seconds", 3600}},
       R"({"audio_format":"ogg","max_recording_seconds":600})",
       {{"recording_audio_format", "ogg"}, {"recording_max_seconds", 600}}},
      // The old default, chosen by the user, holds.
      {"set_recording_settings",
       {{"audio_format", "mp3"}, {"max_recording_seconds", 300}},
       R"({"audio_format":"mp3","max_recording_seconds":300})",
       {{"recording_max_seconds", 300}, {"recording_max_seconds_migrated", true}}},
      {"set_sync_settings",
       {{"enabled", false}, {"retention_days", 0}},
       R"({"enabled":false,"retention_days":1})",
       {{"sync_enabled", false}, {"sync_retention_days", 1}}},
      {"set_sync_settings",
       json::array({true, 45}),
       R"({"enabled":true,"retention_days":30})",
       {{"sync_retention_days", 30}}},
      {"set_update_settings",
       {{"channel", "  BeTa "}},
       R"({"channel":"beta"})",
       {{"update_channel", "beta"}}},
      {"set_update_settings",
       {{"channel", "nightly"}},
       R"({"channel":"stable"})",
       {{"update_channel", "stable"}}},
      {"set_startup_settings",
       {{"minimize_to_tray_on_launch", true}},
       R"({"minimize_to_tray_on_launch":true})",
       {{"start_minimized_to_tray", true}}},
      {"set_advanced_settings",
       {{"paste_delay_ms", 0},
        {"insert_delay_ms", 18446744073709551615ULL},
        {"copy_delay_ms", 7},
        {"paste_shortcut", " Command+V "},
        {"inject_method", "PASTE"}},
       R"({"paste_delay_ms":0,"insert_delay_ms":18446744073709551615,"copy_delay_ms":7,"paste_shortcut":"cmd_v","inject_method":"clipboard"})",
       {{"advanced_paste_shortcut", "cmd_v"}, {"advanced_inject_method", "clipboard"}}},
      {"set_advanced_settings",
       json::array({1, 2, 3, "shift+insert", "typing"}),
       R"({"paste_delay_ms":1,"insert_delay_ms":2,"copy_delay_ms":3,"paste_shortcut":"shift_insert","inject_method":"auto"})",
       {{"advanced_inject_method", "auto"}}},
  };
  // Each case gets a fresh Harness and checks only the keys it lists; other keys in the file are
  // not checked.
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.text(c.command, {{"settings", c.settings}}), c.answer) << c.settings;
    json file = h.file();
    for (const auto& [key, value] : c.stored.items()) {
      EXPECT_EQ(file[key], value) << key << " after " << c.settings;
    }
  }
}

TEST(SettingsCommands, DeviceAndVoiceProfile) {
  struct DeviceCase {
    json args;
    json stored;
  };
  // A blank, missing or null device clears the stored one to null; any other name is trimmed. The
  // setter answers null in every case.
  for (const auto& c : std::vector<DeviceCase>{{{{"device", "  "}}, nullptr},
                                               {json::object(), nullptr},
                                               {{{"device", nullptr}}, nullptr},
                                               {{{"device", " USB Mic "}}, "USB Mic"}}) {
    Harness h(json{{"audio_input_device", "old"}});
    EXPECT_EQ(h.text("set_audio_input_device", c.args), "null");
    EXPECT_EQ(h.file()["audio_input_device"], c.stored) << c.args;
    EXPECT_EQ(h.text("get_audio_input_device"), c.stored.dump());
  }

  // Only a stored non-negative integer is a profile.
  for (const auto& [stored, answer] : std::vector<std::pair<json, std::string>>{
           {12, "12"}, {"12", "null"}, {-1, "null"}, {1.5, "null"}, {nullptr, "null"}}) {
    Harness h(json{{"voice_profile_id", stored}});
    EXPECT_EQ(h.text("get_voice_profile"), answer) << stored;
  }
  Harness h(json{{"voice_profile_id", 4}});
  EXPECT_EQ(h.text("set_voice_profile", {{"profileId", 9}}), "null");
  EXPECT_EQ(h.file()["voice_profile_id"], 9);
  // A call without profileId clears the stored profile, while a negative id is refused by argument
  // parsing.
  EXPECT_EQ(h.text("set_voice_profile"), "null");
  EXPECT_EQ(h.file()["voice_profile_id"], nullptr);
  EXPECT_EQ(h.text("set_voice_profile", {{"profileId", -3}}),
            "invalid args `profileId` for command `set_voice_profile`: invalid value: integer "
            "`-3`, expected u64");
}

TEST(SettingsCommands, RecordArgumentErrorsWriteNothing) {
  Harness h(json{{"advanced_paste_delay_ms", 5}});
  const json no_shortcut = {{"paste_delay_ms", 1},
                            {"insert_delay_ms", 2},
                            {"copy_delay_ms", 3},
                            {"inject_method", "auto"}};
  EXPECT_EQ(h.text("set_advanced_settings", {{"settings", no_shortcut}}),
            "invalid args `settings` for command `set_advanced_settings`: missing field "
            "`paste_shortcut`");
  EXPECT_EQ(h.text("set_advanced_settings", {{"settings", json::array({1, 2, 3})}}),
            "invalid args `settings` for command `set_advanced_settings`: invalid length 3, "
            "expected struct AdvancedSettings with 5 elements");
  EXPECT_EQ(h.text("set_sync_settings", {{"settings", json::array({true})}}),
            "invalid args `settings` for command `set_sync_settings`: invalid length 1, expected "
            "struct SyncSettings with 2 elements");
  EXPECT_EQ(h.text("set_history_settings"),
            "invalid args `settings` for command `set_history_settings`: command "
            "set_history_settings missing required key settings");
  EXPECT_EQ(h.text("set_update_settings", {{"settings", "beta"}}),
            "invalid args `settings` for command `set_update_settings`: invalid type: string "
            "\"beta\", expected struct UpdateSettings");
  // After all the refusals the file is still exactly the seeded one, and the shell saw no events.
  EXPECT_EQ(h.file(), json({{"advanced_paste_delay_ms", 5}}));
  EXPECT_TRUE(h.shell.events().empty());
}

// Each setter's normalised value is checked in the file and again after a restart: "wm-paste"
// becomes wm_paste, 99 retention days become 30, BETA becomes beta, and history retention left out
// is stored as null.
TEST(SettingsHeadless, SettersWriteTheirKeysAndAChosen300HoldsAcrossARestart) {
  TempDir root;
  HeadlessOptions o;
  o.profile_root = root.str();
  {
    HeadlessDriver d(o);
    EXPECT_EQ(
        ok(d.call("set_recording_settings",
                  {{"settings", {{"audio_format", ".Mp3"}, {"max_recording_seconds", 300}}}})),
        json({{"audio_format", "mp3"}, {"max_recording_seconds", 300}}));
    ok(d.call("set_advanced_settings", {{"settings",
                                         {{"paste_delay_ms", 10},
                                          {"insert_delay_ms", 20},
                                          {"copy_delay_ms", 30},
                                          {"paste_shortcut", "wm-paste"},
                                          {"inject_method", "clipboard"}}}}));
    ok(d.call("set_history_settings", {{"settings", {{"enabled", true}, {"save_audio", false}}}}));
    ok(d.call("set_sync_settings", {{"settings", {{"enabled", false}, {"retention_days", 99}}}}));
    ok(d.call("set_startup_settings", {{"settings", {{"minimize_to_tray_on_launch", true}}}}));
    ok(d.call("set_update_settings", {{"settings", {{"channel", "BETA"}}}}));
    ok(d.call("set_audio_input_device", {{"device", " Headset "}}));
    ok(d.call("set_voice_profile", {{"profileId", 17}}));
    const std::string store = d.store_path();
    EXPECT_EQ(
        jq("[.recording_audio_format, .recording_max_seconds, .recording_max_seconds_migrated]",
           store),
        "[\"mp3\",300,true]\n");
    EXPECT_EQ(jq("[.advanced_paste_delay_ms, .advanced_insert_delay_ms, .advanced_copy_delay_ms, "
                 ".advanced_paste_shortcut, .advanced_inject_method]",
                 store),
              "[10,20,30,\"wm_paste\",\"clipboard\"]\n");
    EXPECT_EQ(jq("[.history_enabled, .history_save_audio, .history_retention_days, .sync_enabled, "
                 ".sync_retention_days, .start_minimized_to_tray, .update_channel, "
                 ".audio_input_device, .voice_profile_id]",
                 store),
              "[true,false,null,false,30,true,\"beta\",\"Headset\",17]\n");
    EXPECT_EQ(d.finish(), 0);
  }
  HeadlessDriver again(o);
  EXPECT_EQ(ok(again.call("get_recording_settings")),
            json({{"audio_format", "mp3"}, {"max_recording_seconds", 300}}));
  EXPECT_EQ(ok(again.call("get_advanced_settings"))["paste_shortcut"], "wm_paste");
  EXPECT_EQ(ok(again.call("get_history_settings")),
            json({{"enabled", true}, {"save_audio", false}, {"retention_days", nullptr}}));
  EXPECT_EQ(ok(again.call("get_sync_settings")),
            json({{"enabled", false}, {"retention_days", 30}}));
  EXPECT_EQ(ok(again.call("get_startup_settings")), json({{"minimize_to_tray_on_launch", true}}));
  EXPECT_EQ(ok(again.call("get_update_settings")), json({{"channel", "beta"}}));
  EXPECT_EQ(ok(again.call("get_audio_input_device")), "Headset");
  EXPECT_EQ(ok(again.call("get_voice_profile")), 17);
  EXPECT_EQ(again.finish(), 0);
}

TEST(SettingsHeadless, HistoryRetentionRunsOnlyWhenEnabledAndTheEventComesEveryTime) {
  TempDir root;
  const std::string db = (root / "data" / "history.db").string();
  const std::string recordings = (root / "data" / "audio_records").string();
  fs::create_directories(recordings);
  const std::string old_inside = recordings + "/old.mp3";
  const std::string new_inside = recordings + "/new.mp3";
  const std::string outside = (root / "kept.mp3").string();
  for (const auto& f : {old_inside, new_inside, outside}) write_file(f, "audio");
  // Opening the database creates the schema that the rows below go into.
  ASSERT_TRUE(history::open_history_db_at(db));  // the schema
  // Recordings 1 and 3 have transcriptions dated 2001; recording 2's transcription is dated now.
  // Recording 3's file lies outside the recordings folder.
  sqlite3_cli(db,
              "INSERT INTO AudioRecordings (id, file_path, timestamp_start, duration_seconds) "
              "VALUES (1, '" +
                  old_inside + "', 't', 1), (2, '" + new_inside + "', 't', 1), (3, '" + outside +
                  "', 't', 1);"
                  "INSERT INTO Transcriptions (audio_recording_id, stt_model_used, timestamp) "
                  "VALUES (1, 'm', '2001-01-01 00:00:00'), (3, 'm', '2001-01-02 00:00:00'), "
                  "(2, 'm', strftime('%Y-%m-%d %H:%M:%S', 'now'))");

  HeadlessOptions o;
  o.profile_root = root.str();
  HeadlessDriver d(o);
  const json off = {{"enabled", false}, {"save_audio", true}, {"retention_days", 1}};
  // With history off no rows are removed, but the history_updated event still comes.
  EXPECT_EQ(ok(d.call("set_history_settings", {{"settings", off}})), off);
  EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM Transcriptions"), "3\n");
  EXPECT_EQ(d.broadcast_payloads("history_updated"),
            (std::vector<std::string>{R"({"source":"settings"})"}));

  const json on = {{"enabled", true}, {"save_audio", true}, {"retention_days", 4000000000U}};
  // Far beyond 1970: nothing expires, and the days are answered as given.
  EXPECT_EQ(ok(d.call("set_history_settings", {{"settings", on}})), on);
  EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM Transcriptions"), "3\n");

  const json week = {{"enabled", true}, {"save_audio", true}, {"retention_days", 7}};
  EXPECT_EQ(ok(d.call("set_history_settings", {{"settings", week}})), week);
  // Seven days remove the two 2001 transcriptions and their recording rows, leaving id 2 in both
  // tables.
  EXPECT_EQ(sqlite3_cli(db, "SELECT group_concat(audio_recording_id) FROM Transcriptions"), "2\n");
  EXPECT_EQ(sqlite3_cli(db, "SELECT group_concat(id) FROM AudioRecordings"), "2\n");
  EXPECT_FALSE(fs::exists(old_inside));
  EXPECT_TRUE(fs::exists(new_inside));
  // Recording 3's row is gone, but its file outside the recordings folder is kept.
  EXPECT_TRUE(fs::exists(outside));
  // One event for each of the three calls, whatever was removed.
  EXPECT_EQ(d.broadcast_payloads("history_updated").size(), 3u);
  EXPECT_EQ(jq("[.history_enabled, .history_retention_days]", d.store_path()), "[true,7]\n");
  EXPECT_EQ(d.finish(), 0);
}

TEST(SettingsHeadless, AFailedSaveAnswersTheStoresTextAndKeepsTheValueInMemory) {
  TempDir root;
  // The store's folder is a link to nowhere: reading finds no file, creating
  // the folder fails.
  ASSERT_EQ(::symlink((root / "nowhere" / "deeper").c_str(), (root / "config-link").c_str()), 0);
  const std::string store = (root / "config-link" / "quillovox-store.json").string();
  HeadlessOptions o;
  o.args = std::vector<std::string>{"--quillovox-profile-root", root.str(),
                                    "--quillovox-store-path", store};
  HeadlessDriver d(o);
  auto answer =
      d.call("set_startup_settings", {{"settings", {{"minimize_to_tray_on_launch", true}}}});
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  // The error begins with the store's own text, "failed to save settings store <path>: ".
  EXPECT_EQ(
      answer["error"].get<std::string>().rfind("failed to save settings store " + store + ": ", 0),
      0u)
      << answer.dump();
  // The failed save still leaves the new value in memory, where the getter reads it.
  EXPECT_EQ(ok(d.call("get_startup_settings")), json({{"minimize_to_tray_on_launch", true}}));
  auto history =
      d.call("set_history_settings", {{"settings", {{"enabled", true}, {"save_audio", true}}}});
  EXPECT_TRUE(history.contains("error")) << history.dump();
  // The history save fails too, so no history_updated event is sent.
  EXPECT_TRUE(d.broadcast_payloads("history_updated").empty());
  d.finish();
  // After the run the store file still does not exist.
  EXPECT_FALSE(fs::exists(store));
}

}  // namespace
}  // namespace qv::test
