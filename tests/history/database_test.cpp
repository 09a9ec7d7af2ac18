// The database file: schema, migrations of an older file, the legacy copy,
// the disable switch, checked from outside with the sqlite3 program.
#include "history/database.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using history::open_history_db;

// Verifies how the history database is opened, created and upgraded, reading the result through
// the sqlite3 program rather than through the connection under test. Each HistoryTest case starts
// from an empty temporary folder. db() opens or creates the file at db_path_, and calling db()
// again replays opening an existing file, which shows that upgrade steps run once. Cases cover the
// fresh schema, constraint behaviour, copying and upgrading a legacy file, clearing duplicate sync
// ids before the unique index is built, rejected legacy paths, names beginning with file:, and the
// disable switch.
TEST_F(HistoryTest, FreshDatabaseHasTheSchemaInColumnOrder) {
  // The data folder does not exist yet, so the first open must create the parent folders as well
  // as the file.
  ASSERT_FALSE(fs::exists(fs::path(db_path_).parent_path()));
  db();
  EXPECT_EQ(cli("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, ', ') "
                "FROM pragma_table_info('Transcriptions')"),
            "id INTEGER 0 1, audio_recording_id INTEGER 0 0, profile_id INTEGER 0 0, "
            "duration_seconds REAL 0 0, transcribed_text TEXT 0 0, report_markdown TEXT 0 0, "
            "report_plain_text TEXT 0 0, report_html TEXT 0 0, artifact_type TEXT 0 0, "
            "report_type TEXT 0 0, primary_stt_text TEXT 0 0, secondary_stt_text TEXT 0 0, "
            "stt_model_used TEXT 1 0, timestamp TIMESTAMP 1 0, "
            "transcription_latency_seconds REAL 0 0, windows_username TEXT 0 0, "
            "stt_prompt TEXT 0 0, post_treatment_prompt TEXT 0 0, post_treatment_result TEXT 0 0, "
            "expected_transcription TEXT 0 0, sync_id TEXT 0 0, sync_status TEXT 0 0, "
            "sync_expires_at TEXT 0 0, sync_source_device_id TEXT 0 0, sync_has_audio INTEGER 0 0, "
            "created_at TIMESTAMP 0 0\n");
  EXPECT_EQ(cli("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\", ', ') "
                "FROM pragma_table_info('AudioRecordings')"),
            "id INTEGER 0, file_path TEXT 1, timestamp_start TIMESTAMP 1, "
            "duration_seconds REAL 1, created_at TIMESTAMP 0\n");
  EXPECT_EQ(cli("SELECT group_concat(name || ' ' || type, ', ') "
                "FROM pragma_table_info('PostProcessingEvents')"),
            "id INTEGER, profile_id INTEGER, original_text TEXT, revised_text TEXT, "
            "llm_model_used TEXT, timestamp TIMESTAMP, created_at TIMESTAMP\n");
  // There is one foreign key, and deleting a recording clears the link instead of deleting the
  // transcription.
  EXPECT_EQ(cli("SELECT \"table\", \"from\", \"to\", on_delete FROM "
                "pragma_foreign_key_list('Transcriptions')"),
            "AudioRecordings|audio_recording_id|id|SET NULL\n");
  // origin 'c' keeps indexes made by CREATE INDEX and drops the ones SQLite builds itself for
  // UNIQUE columns or keys. The sync-id index is unique and the time index is not.
  EXPECT_EQ(cli("SELECT name, \"unique\" FROM pragma_index_list('Transcriptions') "
                "WHERE origin = 'c' ORDER BY name"),
            "idx_transcriptions_sync_id|1\nidx_transcriptions_timestamp|0\n");
  // The listing walks the time index instead of sorting the table.
  EXPECT_THAT(cli("EXPLAIN QUERY PLAN SELECT T.id FROM Transcriptions T "
                  "LEFT JOIN AudioRecordings AR ON T.audio_recording_id = AR.id "
                  "ORDER BY T.timestamp DESC LIMIT 200"),
              ::testing::HasSubstr("SCAN T USING INDEX idx_transcriptions_timestamp\n"));
  // The unique index covers sync_id alone, so uniqueness holds per sync id rather than per
  // combination of columns.
  EXPECT_EQ(cli("SELECT name FROM pragma_index_info('idx_transcriptions_sync_id')"), "sync_id\n");
  // Transcriptions are private: the file is owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(db_path_.c_str(), &st), 0);
  // 0600 is read and write for the owner; any group, other or execute bit fails the check.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HistoryTest, ForeignKeysAndTheUniqueSyncIdHold) {
  // The connection stays open while the sqlite3 program reads the same file, which relies on the
  // program's busy timeout.
  auto c = db();
  ASSERT_TRUE(
      c.execute("INSERT INTO AudioRecordings (id, file_path, timestamp_start, duration_seconds) "
                "VALUES (7, '/a.mp3', '2024-01-01 00:00:00', 1.0)"));
  ASSERT_TRUE(c.execute(
      "INSERT INTO Transcriptions (audio_recording_id, stt_model_used, timestamp, sync_id) "
      "VALUES (7, 'm', '2024-01-01 00:00:00', 'same')"));
  // SQLite applies ON DELETE actions only when foreign keys are switched on for the connection.
  // The NULL link checked next therefore shows that the opener enables them.
  ASSERT_TRUE(c.execute("DELETE FROM AudioRecordings WHERE id = 7"));
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions WHERE audio_recording_id IS NULL"), "1\n");

  // The timestamp 't' is accepted as plain text, so only the reused sync id can make this insert
  // fail.
  auto dup = c.execute(
      "INSERT INTO Transcriptions (stt_model_used, timestamp, sync_id) VALUES ('m', 't', 'same')");
  ASSERT_FALSE(dup);
  // The error carries SQLite's constraint message, which names the table and the column.
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: Transcriptions.sync_id");
}

// An older file: few columns, no sync-id index, two rows sharing a sync id,
// events without a profile.
constexpr const char* kLegacySchema =
    "CREATE TABLE AudioRecordings (id INTEGER PRIMARY KEY AUTOINCREMENT, file_path TEXT NOT NULL "
    "UNIQUE, timestamp_start TIMESTAMP NOT NULL, duration_seconds REAL NOT NULL, created_at "
    "TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE Transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, audio_recording_id "
    "INTEGER, transcribed_text TEXT, stt_model_used TEXT NOT NULL, timestamp TIMESTAMP NOT NULL, "
    "sync_id TEXT, sync_status TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY "
    "(audio_recording_id) REFERENCES AudioRecordings(id) ON DELETE SET NULL);"
    "CREATE TABLE PostProcessingEvents (id INTEGER PRIMARY KEY AUTOINCREMENT, original_text TEXT, "
    "timestamp TIMESTAMP NOT NULL);"
    "INSERT INTO AudioRecordings VALUES (1, '/r/one.mp3', '2023-05-01 10:00:00', 3.5, NULL);"
    "INSERT INTO Transcriptions (id, audio_recording_id, transcribed_text, stt_model_used, "
    "timestamp, sync_id, sync_status) VALUES "
    "(1, 1, 'with audio', 'm', '2023-05-01 10:00:04', NULL, 'local'),"
    "(2, NULL, 'no audio', 'm', '2023-05-02 10:00:00', 'solo', 'cloud'),"
    "(3, NULL, 'dup old', 'm', '2023-05-03 10:00:00', 'dup', 'cloud'),"
    "(4, NULL, 'dup mid', 'm', '2023-05-04 10:00:00', 'dup', 'error'),"
    "(5, NULL, 'dup new', 'm', '2023-05-05 10:00:00', 'dup', 'cloud');";

// Setting legacy_db_path before the first open makes the opener copy that file to db_path_ and
// upgrade the copy.
TEST_F(HistoryTest, LegacyFileIsCopiedAndMigrated) {
  std::string legacy = (dir_ / "old" / "legacy.db").string();
  fs::create_directories(fs::path(legacy).parent_path());
  // The legacy file is built with the sqlite3 program, so its schema is exactly the old one and
  // not anything the opener would make.
  sqlite3_cli(legacy, kLegacySchema);
  files_.legacy_db_path = legacy;

  // No database exists yet, which is the case where the legacy file is copied. Row 1 takes its
  // duration of 3.5 from recording 1. Of rows 3, 4 and 5, which share 'dup', only 5, the latest,
  // keeps the id. Rows 3 and 4 lose it and become 'local', including row 4, whose status was
  // 'error'.
  db();
  // Added columns, back-filled durations, and the newest row keeping a
  // duplicated sync id.
  EXPECT_EQ(
      cli("SELECT id, quote(duration_seconds), quote(sync_id), sync_status FROM Transcriptions "
          "ORDER BY id"),
      "1|3.5|NULL|local\n2|NULL|'solo'|cloud\n3|NULL|NULL|local\n4|NULL|NULL|local\n"
      "5|NULL|'dup'|cloud\n");
  // After the upgrade there are 26 columns, the same count as a fresh file. ALTER TABLE appends
  // columns, so the added ones come after the legacy eight.
  EXPECT_EQ(cli("SELECT count(*) FROM pragma_table_info('Transcriptions')"), "26\n");
  // cid 0 to 7 are the legacy columns, so the first three added columns start at cid 8, in an
  // order that differs from the fresh schema's.
  EXPECT_EQ(cli("SELECT name FROM pragma_table_info('Transcriptions') WHERE cid >= 8 LIMIT 3"),
            "windows_username\nstt_prompt\npost_treatment_prompt\n");
  // Old event tables had no profile_id column, and the upgrade adds it.
  EXPECT_EQ(cli("SELECT count(*) FROM pragma_table_info('PostProcessingEvents') WHERE name = "
                "'profile_id'"),
            "1\n");
  // A unique index cannot be built while duplicates exist, so its presence shows the duplicates
  // were cleared first.
  EXPECT_EQ(cli("SELECT \"unique\" FROM pragma_index_list('Transcriptions') "
                "WHERE name = 'idx_transcriptions_sync_id'"),
            "1\n");
  // The legacy file stays where it was, untouched.
  EXPECT_EQ(sqlite3_cli(legacy, "SELECT count(*) FROM pragma_table_info('Transcriptions')"), "8\n");
  // Three 'dup' rows remain in the legacy file, so clearing duplicates touched only the copy.
  EXPECT_EQ(sqlite3_cli(legacy, "SELECT count(*) FROM Transcriptions WHERE sync_id = 'dup'"),
            "3\n");

  // The back-fill runs once: a later open leaves a cleared duration alone,
  // and the legacy file is not copied over an existing database.
  cli("UPDATE Transcriptions SET duration_seconds = NULL WHERE id = 1");
  // After the legacy file is emptied, a second copy would leave the database with no rows, and the
  // count of 5 below rules that out.
  sqlite3_cli(legacy, "DELETE FROM Transcriptions");
  // This is a second open on an existing database file.
  db();
  EXPECT_EQ(cli("SELECT quote(duration_seconds) FROM Transcriptions WHERE id = 1"), "NULL\n");
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "5\n");
}

// When rows tie on both sync id and timestamp, the higher id wins. Row 11 keeps 'x', row 10 loses
// it and becomes 'local', and row 12's unique 'y' is left alone.
TEST_F(HistoryTest, DuplicateSyncIdsInAnUnindexedCurrentFileAreResolved) {
  db();
  // Dropping the index recreates a current-schema file that can hold duplicates, so the next open
  // must clear them before it rebuilds the index.
  cli("DROP INDEX idx_transcriptions_sync_id;"
      "INSERT INTO Transcriptions (id, stt_model_used, timestamp, sync_id, sync_status) VALUES "
      "(10, 'm', 't', 'x', 'cloud'), (11, 'm', 't', 'x', 'cloud'), (12, 'm', 't', 'y', 'cloud');");
  db();
  EXPECT_EQ(cli("SELECT id, quote(sync_id), sync_status FROM Transcriptions ORDER BY id"),
            "10|NULL|local\n11|'x'|cloud\n12|'y'|cloud\n");
}

// Unusable legacy paths are skipped and the open succeeds. A file that is not a database makes the
// open fail and leaves no files behind.
TEST_F(HistoryTest, LegacyCopyIsSkippedOrAtomic) {
  struct Case {
    const char* name;
    std::string legacy;  // value of the variable ("" leaves it unset)
    bool ok;
  };
  std::string garbage = (dir_ / "garbage.db").string();
  write_file(garbage, std::string(4096, 'x'));
  std::string good = (dir_ / "good.db").string();
  sqlite3_cli(good, "CREATE TABLE Marker (x); INSERT INTO Marker VALUES (1);");
  // A missing file, a blank value and a folder all count as no legacy file. A 4096-byte file of
  // 'x' is one that SQLite rejects.
  for (const Case& c :
       {Case{"missing file", (dir_ / "nope.db").string(), true}, Case{"blank value", "   ", true},
        Case{"a folder", dir_.str(), true}, Case{"not a database", garbage, false}}) {
    SCOPED_TRACE(c.name);
    // The data folder is removed so each case opens with no database, which is the only state in
    // which a legacy copy is tried.
    fs::remove_all(fs::path(db_path_).parent_path());
    // The variable as start-up resolves it.
    storage::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "QUILLOVOX_HISTORY_DB_PATH") return db_path_;
      // c.legacy reaches the resolver as the variable's raw value, blank or folder path included.
      if (name == "QUILLOVOX_HISTORY_LEGACY_DB_PATH") return c.legacy;
      return std::nullopt;
    };
    // One lookup fills both lookup parameters, and the first argument is empty.
    auto r = open_history_db(storage::resolve_history_files({}, env, env));
    EXPECT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      // The opener made a new empty database, so the Marker table is absent.
      EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE name = 'Marker'"), "0\n");
    } else {
      // Nothing half-written is left: no database, no temporary file.
      EXPECT_EQ(r.error(), "file is not a database");
      std::vector<std::string> left;
      // The scan covers the data folder itself, so a leftover temporary copy under any name would
      // be caught.
      for (const auto& e : fs::directory_iterator(fs::path(db_path_).parent_path())) {
        left.push_back(e.path().filename().string());
      }
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

TEST_F(HistoryTest, PathsStartingWithFileAreNeverUris) {
  // As a URI this would open "hist.db" read-only and fail to create tables.
  std::string old_cwd = fs::current_path().string();
  // Switching the working directory first makes the relative name land in the temporary folder.
  fs::current_path(dir_.path());
  auto r = history::open_history_db_at("file:hist.db?mode=ro");
  // The directory is restored before the assertions, because a failing ASSERT returns early and
  // would leave the process in the temporary folder.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error();
  // The whole string, query part included, becomes the file name.
  EXPECT_TRUE(fs::exists(dir_ / "file:hist.db?mode=ro"));
  EXPECT_FALSE(fs::exists(dir_ / "hist.db"));
  // sqlite_file_name leaves an absolute path unchanged even when it contains file:.
  EXPECT_EQ(history::sqlite_file_name("/abs/file:x"), "/abs/file:x");
}

// Values are trimmed and case is ignored: ' Yes ', '1' and 'TRUE' turn history off, while 'no' and
// the empty string do not.
TEST(HistoryDisabled, ReadsTheSwitchOnEveryCall) {
  for (auto [value, on] : {std::pair{" Yes ", true}, std::pair{"1", true}, std::pair{"TRUE", true},
                           std::pair{"no", false}, std::pair{"", false}}) {
    // Each ScopedEnv restores the variable at the end of its iteration, so every call reads a
    // newly set value.
    ScopedEnv env("QUILLOVOX_HISTORY_DISABLE", value);
    EXPECT_EQ(history::history_disabled(), on) << value;
  }
  // nullptr unsets the variable, and an unset switch leaves history on.
  ScopedEnv env("QUILLOVOX_HISTORY_DISABLE", nullptr);
  EXPECT_FALSE(history::history_disabled());
}

}  // namespace
}  // namespace qv::test
