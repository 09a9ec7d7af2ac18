// The five history commands through the real headless program.
#include "history/commands.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/json_read.h"
#include "history/database.h"
#include "history_fixture.h"
#include "support/headless_driver.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A profile root whose history is seeded before the program starts:
// recordings 1 (inside, used by row 1), 2 (inside, shared by rows 2 and 3),
// 3 (outside the recordings folder, row 4) and 4 (named through "..", row 5).
class HistoryCommands : public ::testing::Test {
 protected:
  // Paths hang off the temporary root, but nothing exists on disk until seed(), which each fixture
  // test calls before starting a driver.
  HistoryCommands()
      : db_path_((root_ / "data" / "history.db").string()),
        recordings_((root_ / "data" / "audio_records").string()) {}

  // Transcriptions 2 and 3 share recording 2. Recording 4 is stored as the recordings folder plus
  // "/../victim", naming the victim file only through the text of its path. Ids and timestamps
  // both rise, so either order, descending, puts id 5 first.
  void seed() {
    fs::create_directories(recordings_);
    inside_ = recordings_ + "/one.mp3";
    shared_ = recordings_ + "/shared.mp3";
    outside_ = (root_ / "elsewhere.mp3").string();
    victim_ = (root_ / "data" / "victim").string();
    for (const auto& f : {inside_, shared_, outside_, victim_}) write_file(f, "audio");
    auto db = history::open_history_db_at(db_path_);
    ASSERT_TRUE(db) << db.error();
    // The paths go in as bound parameters ?1 to ?4, not as SQL text.
    ASSERT_TRUE(db->execute(
        "INSERT INTO AudioRecordings (id, file_path, timestamp_start, duration_seconds) VALUES "
        "(1, ?1, 't', 1), (2, ?2, 't', 1), (3, ?3, 't', 1), (4, ?4, 't', 1)",
        {inside_, shared_, outside_, recordings_ + "/../victim"}));
    ASSERT_TRUE(db->execute(
        "INSERT INTO Transcriptions (id, audio_recording_id, stt_model_used, timestamp) VALUES "
        "(1, 1, 'm', '2024-01-01 00:00:01'), (2, 2, 'm', '2024-01-01 00:00:02'),"
        "(3, 2, 'm', '2024-01-01 00:00:03'), (4, 3, 'm', '2024-01-01 00:00:04'),"
        "(5, 4, 'm', '2024-01-01 00:00:05')"));
  }

  // Every driver in a test gets the same profile root, so a later driver sees the database and
  // config the earlier one left.
  HeadlessOptions options(std::map<std::string, std::string> env = {}) {
    HeadlessOptions o;
    o.profile_root = root_.str();
    o.env = std::move(env);
    return o;
  }
  // Reads the database with the sqlite3 command line, apart from the program; results end in a
  // newline.
  std::string cli(const std::string& sql) { return sqlite3_cli(db_path_, sql); }

  // The payload text of each history_updated broadcast so far, in order.
  static std::vector<std::string> updates(HeadlessDriver& d) {
    return d.broadcast_payloads("history_updated");
  }

  TempDir root_;
  std::string db_path_, recordings_;
  std::string inside_, shared_, outside_, victim_;
};

TEST_F(HistoryCommands, ListReadsFiltersAndHonoursTheSettings) {
  seed();
  {
    HeadlessDriver d(options());
    json rows = ok(d.call("history_list"));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0]["id"], 5);
    // A null filters value lists the same as no filters.
    EXPECT_EQ(ok(d.call("history_list", {{"filters", nullptr}})).size(), 5u);
    // Unknown filter keys are ignored, so the extra "other" changes nothing.
    EXPECT_EQ(
        ok(d.call("history_list", {{"filters", {{"limit", 2}, {"offset", 1}}}})),
        ok(d.call("history_list", {{"filters", {{"limit", 2}, {"offset", 1}, {"other", true}}}})));
    // Offset 1 skips id 5, so the page of two starts at 4.
    EXPECT_EQ(ok(d.call("history_list", {{"filters", {{"limit", 2}, {"offset", 1}}}}))[0]["id"], 4);
    // A wrongly typed filter fails the whole call. The reply's id 6 is this driver's sixth call.
    EXPECT_EQ(d.call("history_list", {{"filters", {{"limit", "ten"}}}}),
              (json{{"id", 6},
                    {"error",
                     "invalid args `filters` for command `history_list`: invalid type: "
                     "string \"ten\", expected i64"}}));
    EXPECT_EQ(d.finish(), 0);
  }
  // History and sync both off: nothing is listed, whatever the database holds.
  write_file(root_ / "config" / "quillovox-store.json",
             R"({"history_enabled": false, "sync_enabled": false})");
  // A new driver reads the store written just above, which turns both history and sync off; the
  // database still holds five rows.
  HeadlessDriver d(options());
  EXPECT_EQ(ok(d.call("history_list")), json::array());
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(HistoryCommands, DeleteRemovesRowsAndOnlyUnusedRecordingsInside) {
  seed();
  HeadlessDriver d(options());
  // Not confirmed, or nothing chosen: no change, no event.
  EXPECT_EQ(ok(d.call("history_delete_records", {{"ids", {1}}, {"confirmed", false}})), nullptr);
  EXPECT_EQ(ok(d.call("history_delete_records", {{"ids", json::array()}, {"confirmed", true}})),
            nullptr);
  EXPECT_TRUE(updates(d).empty());
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "5\n");

  // Repeated ids count once; the only user of recording 1 goes with it.
  EXPECT_EQ(ok(d.call("history_delete_records", {{"ids", {1, 1, 1}}, {"confirmed", true}})),
            nullptr);
  // Recording 1 had only transcription 1 as its user, so its file inside the folder is deleted
  // with the row.
  EXPECT_FALSE(fs::exists(inside_));
  // One of two users of a recording: the recording stays.
  EXPECT_EQ(ok(d.call("history_delete_records", {{"ids", {2, 99}}, {"confirmed", true}})), nullptr);
  // Transcription 2 goes and 99 is ignored, but transcription 3 still uses recording 2, so
  // shared.mp3 stays.
  EXPECT_TRUE(fs::exists(shared_));
  // Recordings outside the folder, or reached through "..": rows go, files stay.
  EXPECT_EQ(ok(d.call("history_delete_records", {{"ids", {4, 5}}, {"confirmed", true}})), nullptr);
  // Rows 4 and 5 go, but neither file is removed: one lies outside the folder, the other is
  // reached only through "..".
  EXPECT_TRUE(fs::exists(outside_));
  EXPECT_TRUE(fs::exists(victim_));

  // Only transcription 3 and its recording 2 are left. Recordings 1, 3 and 4 lost their last user,
  // and their rows went even where the files stayed.
  EXPECT_EQ(cli("SELECT group_concat(id) FROM Transcriptions"), "3\n");
  EXPECT_EQ(cli("SELECT group_concat(id) FROM AudioRecordings"), "2\n");
  // There is one delete event for each confirmed call with ids: three in all, none for the two
  // refused-as-empty calls.
  EXPECT_EQ(updates(d), std::vector<std::string>(3, R"({"source":"delete"})"));
  // A string id is refused by type, not converted.
  EXPECT_EQ(d.call("history_delete_records", {{"ids", {"1"}}, {"confirmed", true}})["error"],
            "invalid args `ids` for command `history_delete_records`: invalid type: string \"1\", "
            "expected i64");
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(HistoryCommands, PreviewAndPurge) {
  seed();
  // An extra row in a third table, so that the purge is shown to empty that table too.
  cli("INSERT INTO PostProcessingEvents (timestamp) VALUES ('t')");
  HeadlessDriver d(options());
  // The counts cover every row, but audio_paths lists only the two files inside the recordings
  // folder, shared.mp3 once although two rows use it.
  EXPECT_EQ(
      ok(d.call("history_purge_preview")),
      (json{{"transcription_count", 5}, {"audio_count", 4}, {"audio_paths", {inside_, shared_}}}));
  // Without confirmation the purge answers null and announces nothing.
  EXPECT_EQ(ok(d.call("purge_history", {{"confirmed", false}})), nullptr);
  EXPECT_TRUE(updates(d).empty());

  EXPECT_EQ(ok(d.call("purge_history", {{"confirmed", true}})), nullptr);
  EXPECT_EQ(updates(d), std::vector<std::string>{R"({"source":"purge"})"});
  EXPECT_EQ(
      cli("SELECT (SELECT count(*) FROM Transcriptions) + (SELECT count(*) FROM AudioRecordings) "
          "+ (SELECT count(*) FROM PostProcessingEvents)"),
      "0\n");
  EXPECT_FALSE(fs::exists(inside_));
  EXPECT_FALSE(fs::exists(shared_));
  // Files outside the folder or behind ".." outlive the purge.
  EXPECT_TRUE(fs::exists(outside_));
  EXPECT_TRUE(fs::exists(victim_));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(HistoryCommands, DisabledHistoryChangesNothingButStillAnnounces) {
  seed();
  // With the disable variable set, the calls still succeed and still broadcast, in call order. The
  // database and the files are left alone, and the preview reports nothing.
  HeadlessDriver d(options({{"QUILLOVOX_HISTORY_DISABLE", "yes"}}));
  EXPECT_EQ(ok(d.call("purge_history", {{"confirmed", true}})), nullptr);
  EXPECT_EQ(ok(d.call("history_delete_records", {{"ids", {1}}, {"confirmed", true}})), nullptr);
  EXPECT_EQ(ok(d.call("history_purge_preview")),
            json::parse(R"({"audio_count":0,"audio_paths":[],"transcription_count":0})"));
  EXPECT_EQ(updates(d),
            (std::vector<std::string>{R"({"source":"purge"})", R"({"source":"delete"})"}));
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "5\n");
  EXPECT_TRUE(fs::exists(inside_));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(HistoryCommands, OpenAudioHandsOnlyKnownFilesToTheOpener) {
  seed();
  // A path a shell would misread, referenced by a row.
  std::string odd = recordings_ + "/a b; $(touch pwned).mp3";
  write_file(odd, "audio");
  // gone.mp3 has a row but no file on disk.
  std::string gone = recordings_ + "/gone.mp3";
  {
    auto db = history::open_history_db_at(db_path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->execute("INSERT INTO AudioRecordings (id, file_path, timestamp_start, "
                    "duration_seconds) VALUES (10, ?1, 't', 1), (11, ?2, 't', 1)",
                    {odd, gone}));
    ASSERT_TRUE(
        db->execute("INSERT INTO Transcriptions (audio_recording_id, stt_model_used, "
                    "timestamp) VALUES (10, 'm', 't'), (11, 'm', 't')"));
  }
  TempDir bin;
  std::string log = (bin / "argv.log").string();
  // A script named xdg-open, put first on PATH, writes each argument it receives in brackets on
  // its own line to QV_OPEN_LOG, so the exact argument list can be compared.
  write_file(bin / "xdg-open",
             "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$QV_OPEN_LOG\"\n");
  // owner_all makes the script executable.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string path = bin.str() + ":" + std::getenv("PATH");
  HeadlessDriver d(options({{"PATH", path}, {"QV_OPEN_LOG", log}}));

  struct Case {
    std::string path;
    const char* error;
  };
  // Each refused path, in order: blank text, a file no row names, a relative form of a real row, a
  // real path after a space or a dash, a row whose file is missing, and the folder itself.
  for (const Case& c : std::initializer_list<Case>{
           {"   ", "audio path empty"},
           {(root_ / "unknown.mp3").string(), "audio path not in history"},
           {"data/audio_records/one.mp3", "audio path not in history"},
           {" " + inside_, "audio path not in history"},
           {"-" + inside_, "audio path not in history"},
           {gone, "audio path not in history"},
           {recordings_, "audio path not in history"},
       }) {
    EXPECT_EQ(d.call("history_open_audio", {{"path", c.path}}).value("error", ""), c.error)
        << c.path;
  }
  // No refused call reached the opener, so the log was never written.
  EXPECT_FALSE(fs::exists(log));

  EXPECT_EQ(ok(d.call("history_open_audio", {{"path", odd}})), nullptr);
  // The opener may write after the call has answered, so the log is polled for up to ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_file(log).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one argument, the path unchanged.
  EXPECT_EQ(read_file(log), "[" + odd + "]\n");
  EXPECT_EQ(d.finish(), 0);
  // Checked after finish, so a shell that had run the name would already have created the file.
  EXPECT_FALSE(fs::exists(recordings_ + "/pwned"));
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The text must list the keys in exactly this order. An empty history gives zeros and an empty
// list.
TEST_F(HistoryTest, PurgePreviewFieldOrder) {
  db();
  auto preview = history::history_purge_preview(files_);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(jr::to_json_text(*preview),
            R"({"transcription_count":0,"audio_count":0,"audio_paths":[]})");
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// Start-up creates the database, unless the history is switched off.
TEST(HistoryStartup, SetupOpensTheDatabaseUnlessDisabled) {
  // Each setting runs in a fresh root, so the disabled run cannot see the database the first run
  // made.
  for (bool disabled : {false, true}) {
    TempDir root;
    HeadlessOptions o;
    o.profile_root = root.str();
    if (disabled) o.env["QUILLOVOX_HISTORY_DISABLE"] = "1";
    HeadlessDriver d(o);
    // One call first, so the program is up and answering before the file is checked.
    d.call("get_default_backend_url");
    std::string db = (root / "data" / "history.db").string();
    EXPECT_EQ(std::filesystem::exists(db), !disabled);
    if (!disabled) {
      // A database made at start-up holds four tables.
      EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "4\n");
    }
    EXPECT_EQ(d.finish(), 0);
  }
}

}  // namespace
}  // namespace qv::test
