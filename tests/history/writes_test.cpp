// Writing the history: settings readers, kept recordings, inserts,
// retention and the deletion guard, push bookkeeping, and the end of a
// transcription in its variants.
#include "history/writes.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "history/finish.h"
#include "history/settings.h"
#include "history_fixture.h"
#include "settings/store.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace history;

// Writes the values as the store file, then resets the stores before opening. Each case therefore
// opens the file it has just written, not a store kept from an earlier case.
std::shared_ptr<settings::Store> store_with(const TempDir& dir, const json& values) {
  write_file(dir / "store.json", values.dump());
  settings::reset_stores_for_tests();
  auto s = settings::open_store((dir / "store.json").string());
  EXPECT_TRUE(s) << s.error();
  return *s;
}

// Missing keys give history on, audio saved and 30 days. Flags that are not booleans fall back to
// those defaults. The retention accepts any whole number from 0 to 4294967295. Null, fractions,
// negatives, strings and 4294967296 give nullopt, which retention_cutoff treats as "nothing
// expires".
TEST(HistorySettingsReaders, ReadStoredValuesWithTheirDefaults) {
  TempDir dir;
  struct Case {
    json stored;
    bool enabled, save_audio;
    std::optional<std::uint32_t> retention;
  };
  for (const Case& c : std::initializer_list<Case>{
           {json::object(), true, true, 30},
           {{{"history_enabled", false}, {"history_save_audio", false}}, false, false, 30},
           {{{"history_enabled", "no"}, {"history_save_audio", 0}}, true, true, 30},
           {{{"history_retention_days", 0}}, true, true, 0},
           {{{"history_retention_days", 4294967295ULL}}, true, true, 4294967295U},
           {{{"history_retention_days", nullptr}}, true, true, std::nullopt},
           {{{"history_retention_days", 2.5}}, true, true, std::nullopt},
           {{{"history_retention_days", -3}}, true, true, std::nullopt},
           {{{"history_retention_days", "30"}}, true, true, std::nullopt},
           {{{"history_retention_days", 4294967296ULL}}, true, true, std::nullopt},
       }) {
    auto s = read_history_settings(store_with(dir, c.stored).get());
    EXPECT_EQ(s.enabled, c.enabled) << c.stored;
    EXPECT_EQ(s.save_audio, c.save_audio) << c.stored;
    EXPECT_EQ(s.retention_days, c.retention) << c.stored;
  }
  // Without a store, every field takes its default, so retention is 30 days.
  EXPECT_EQ(read_history_settings(nullptr).retention_days, 30u);

  struct SyncCase {
    json stored;
    bool enabled;
    std::uint32_t days;
  };
  // Sync defaults are on and 7 days. A stored period is clamped into 1..30 (0 becomes 1, 45
  // becomes 30), while negatives and non-numbers fall back to 7.
  for (const SyncCase& c : std::initializer_list<SyncCase>{
           {json::object(), true, 7},
           {{{"sync_enabled", false}, {"sync_retention_days", 0}}, false, 1},
           {{{"sync_enabled", "off"}, {"sync_retention_days", 45}}, true, 30},
           {{{"sync_enabled", nullptr}, {"sync_retention_days", "ten"}}, true, 7},
           {{{"sync_retention_days", 12}}, true, 12},
           {{{"sync_retention_days", -1}}, true, 7},
       }) {
    auto s = read_sync_settings(store_with(dir, c.stored).get());
    EXPECT_EQ(s.enabled, c.enabled) << c.stored;
    EXPECT_EQ(s.retention_days, c.days) << c.stored;
  }
  // Reset again at the end, so no later test sees a store opened from this test's temporary
  // directory.
  settings::reset_stores_for_tests();
}

// Only a plain non-negative decimal, with optional surrounding spaces or an exponent, is taken.
// Units, NaN, hexadecimal, negatives and words all fall back to 0.5, as does an unset variable.
TEST(HistorySettingsReaders, MinimumSecondsAndUserName) {
  for (auto [value, expected] : {std::pair<const char*, double>{nullptr, 0.5},
                                 {" 2.25 ", 2.25},
                                 {"0", 0.0},
                                 {"-1", 0.5},
                                 {"word", 0.5},
                                 {"1.5s", 0.5},
                                 {"NaN", 0.5},
                                 {"0x10", 0.5},
                                 {"1e1", 10.0}}) {
    // A nullptr value leaves the variable unset for this iteration, which is the "<unset>" case.
    ScopedEnv env("QUILLOVOX_MIN_HISTORY_SECONDS", value);
    EXPECT_EQ(min_history_seconds(), expected) << (value ? value : "<unset>");
  }
  // USERNAME wins over USER while both are set. Once USERNAME is unset, USER is used.
  ScopedEnv user("USER", "ada");
  {
    ScopedEnv username("USERNAME", "Ada L");
    EXPECT_EQ(history_user_name(), "Ada L");
  }
  ScopedEnv username("USERNAME", nullptr);
  EXPECT_EQ(history_user_name(), "ada");
}

// The start is the stop minus the duration, in whole milliseconds. 2.0009 s moves the start back
// exactly 2000 ms, so 10500 becomes 8500. A negative or NaN duration leaves the start at the stop.
TEST(HistoryWrites, RecordingStartTime) {
  UtcInstant stop = UtcInstant::from_ms(1700000010500);
  EXPECT_EQ(recording_start_time(stop, 2.0009).to_ms(), 1700000008500);
  EXPECT_EQ(recording_start_time(stop, -4).to_ms(), 1700000010500);
  EXPECT_EQ(recording_start_time(stop, std::nan("")).to_ms(), 1700000010500);
}

// Names are recording-<stop in ms> plus the extension, with spaces and dots trimmed from the
// extension, so " .mp3. " becomes mp3. A second save with the same stop gets "-2" rather than
// replacing the first file, whose bytes stay as written. An extension made only of spaces and dots
// gives a name with no extension.
TEST_F(HistoryTest, SavedRecordingsArePrivateAndNeverReplaced) {
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  UtcInstant stop = UtcInstant::from_ms(1700000000123);
  auto first = save_recording_file(files_, bytes, " .mp3. ", stop);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(**first, recordings_ + "/recording-1700000000123.mp3");
  auto second = save_recording_file(files_, std::vector<std::uint8_t>{9}, "mp3", stop);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(**second, recordings_ + "/recording-1700000000123-2.mp3");
  EXPECT_EQ(read_file(**first), std::string("\x01\x02\x03", 3));
  auto bare = save_recording_file(files_, bytes, " . ", stop);
  ASSERT_TRUE(bare);
  EXPECT_EQ(**bare, recordings_ + "/recording-1700000000123");

  // The folder is 0700 and each file 0600, so only the owner can read the recordings.
  struct stat st {};
  ASSERT_EQ(::stat(recordings_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*first)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With history disabled, the save still reports success but returns no path.
  ScopedEnv off("QUILLOVOX_HISTORY_DISABLE", "1");
  auto none = save_recording_file(files_, bytes, "mp3", UtcInstant::from_ms(1));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// The time text must parse, since it is dereferenced unchecked. Start and stop are equal, and the
// text names the time so rows can be told apart.
HistoryEntry entry_at(const std::string& utc, std::optional<std::string> audio = std::nullopt,
                      double duration = 1.0) {
  HistoryEntry e;
  e.timestamp = *parse_history_timestamp(utc);
  e.timestamp_start = e.timestamp;
  e.audio_path = std::move(audio);
  e.duration_seconds = duration;
  e.transcribed_text = "text at " + utc;
  return e;
}

// The first entry gets row 1 and recording 1, and quote() shows the link is stored as an integer.
// The unset model is stored as "unknown", the status as "local" and sync_has_audio false as 0.
TEST_F(HistoryTest, InsertWritesEveryColumnAndSharesRecordings) {
  HistoryEntry e = entry_at("2024-05-01 10:00:05", "/x/shared.mp3", 0);
  e.timestamp_start = *parse_history_timestamp("2024-05-01 10:00:00");
  e.profile_id = 42;
  e.transcription_latency_seconds = 1.5;
  e.primary_stt_text = "p";
  e.sync_id = "sid";
  e.sync_has_audio = false;
  auto first = insert_history_entry(files_, e);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      cli("SELECT id, quote(audio_recording_id), profile_id, duration_seconds, "
          "transcribed_text, primary_stt_text, stt_model_used, timestamp, "
          "transcription_latency_seconds, sync_id, sync_status, sync_has_audio "
          "FROM Transcriptions"),
      "1|1|42|0.0|text at 2024-05-01 10:00:05|p|unknown|2024-05-01 10:00:05|1.5|sid|local|0\n");

  // A second entry fills in the missing length; a third never overwrites it.
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-05-01 11:00:00", "/x/shared.mp3", 4.5)));
  // The recording row keeps the first entry's start time (10:00:00). It takes 4.5 from the second
  // entry only because the first stored 0, so the third entry's 9 is ignored. All three
  // transcriptions point at recording 1.
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-05-01 12:00:00", "/x/shared.mp3", 9)));
  EXPECT_EQ(cli("SELECT file_path, timestamp_start, duration_seconds FROM AudioRecordings"),
            "/x/shared.mp3|2024-05-01 10:00:00|4.5\n");
  EXPECT_EQ(cli("SELECT group_concat(audio_recording_id) FROM Transcriptions"), "1,1,1\n");

  // A duration that is not a number is stored as 0 rather than failing.
  auto nan = insert_history_entry(files_, entry_at("2024-05-02 00:00:00", "/x/nan.mp3",
                                                   std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(nan) << nan.error();
  EXPECT_EQ(cli("SELECT duration_seconds FROM AudioRecordings WHERE file_path = '/x/nan.mp3'"),
            "0.0\n");
}

// The value " yes " is trimmed and counts as disabled. The insert returns id 0, and the sync
// update and the purge both report success, yet no database file is ever created.
TEST_F(HistoryTest, DisabledInsertTouchesNothing) {
  ScopedEnv off("QUILLOVOX_HISTORY_DISABLE", " yes ");
  auto id = insert_history_entry(files_, entry_at("2024-05-01 10:00:00"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0);
  EXPECT_FALSE(fs::exists(db_path_));
  EXPECT_TRUE(update_sync_fields(files_, 1, "cloud", "s", {}, {}, {}));
  EXPECT_TRUE(purge_history_before(files_, UtcInstant::now()));
  EXPECT_FALSE(fs::exists(db_path_));
}

// The cutoff is now minus days times 86400. 19875 days is 1717200000 s, which leaves 43200, still
// after 1970. 19876 days would go 43200 s below zero, so it gives nullopt. The largest uint32
// period also gives nullopt instead of a wrapped value.
TEST(HistoryRetention, CutoffSaturates) {
  constexpr std::int64_t kNow = 1717243200;  // 2024-06-01 12:00:00 UTC
  EXPECT_EQ(retention_cutoff(kNow, std::nullopt), std::nullopt);
  EXPECT_EQ(retention_cutoff(kNow, 0), kNow);
  EXPECT_EQ(retention_cutoff(kNow, 30), kNow - 30 * 86400);
  EXPECT_EQ(retention_cutoff(kNow, 19875), kNow - 19875LL * 86400);
  // Before 1970, or far before it: nothing expires.
  EXPECT_EQ(retention_cutoff(kNow, 19876), std::nullopt);
  EXPECT_EQ(retention_cutoff(kNow, 4294967295U), std::nullopt);
}

// sneaky resolves to victim through "..", outside lies beyond the recordings folder, and shared is
// used by a January entry and a June entry. The purge before March removes the four January
// transcriptions and one event. It drops the recording rows no longer used, keeping shared's. On
// disk it deletes only inside, while outside and victim stay.
TEST_F(HistoryTest, RetentionDeletesOldRowsAndOnlyFilesInsideTheRecordingsFolder) {
  fs::create_directories(recordings_);
  std::string inside = recordings_ + "/old.mp3";
  std::string shared = recordings_ + "/shared.mp3";
  std::string outside = (dir_ / "outside.mp3").string();
  std::string victim = (dir_ / "data" / "victim").string();
  std::string sneaky = recordings_ + "/../victim";
  for (const auto& f : {inside, shared, outside, victim}) write_file(f, "audio");

  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-01-01 00:00:00", inside)));
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-01-01 00:00:00", outside)));
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-01-01 00:00:00", sneaky)));
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-01-01 00:00:00", shared)));
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-06-01 00:00:00", shared)));
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-06-01 00:00:00")));
  cli("INSERT INTO PostProcessingEvents (timestamp) VALUES ('2024-01-01 00:00:00'), "
      "('2024-06-01 00:00:00')");

  ASSERT_TRUE(purge_history_before(files_, *parse_history_timestamp("2024-03-01 00:00:00")));
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "2\n");
  EXPECT_EQ(cli("SELECT count(*) FROM PostProcessingEvents"), "1\n");
  EXPECT_EQ(cli("SELECT file_path FROM AudioRecordings"), shared + "\n");
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(victim));

  // apply_history_retention: only with the history on and a period.
  HistorySettings settings;
  // Measured against the current clock, a one-day period expires the June rows too, but only once
  // the history is enabled. That run also leaves shared's file without a user, so the file is
  // deleted.
  settings.retention_days = 1;
  settings.enabled = false;
  apply_history_retention(files_, settings);
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "2\n");
  settings.enabled = true;
  apply_history_retention(files_, settings);
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "0\n");
  EXPECT_FALSE(fs::exists(shared));
}

// An entry is written whole or not at all: a transcription row that cannot
// be written takes its new recording entry with it.
TEST_F(HistoryTest, AnEntryIsOneTransaction) {
  // Opened first so that the Transcriptions table exists before the trigger is created on it.
  db();
  cli("CREATE TRIGGER refuse BEFORE INSERT ON Transcriptions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts the transcription insert. Its message comes back in the error, and the
  // recording row added for the same entry is rolled back with it.
  auto refused = insert_history_entry(files_, entry_at("2024-05-01 10:00:00", "/x/a.mp3"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
  EXPECT_EQ(cli("SELECT count(*) FROM AudioRecordings"), "0\n");
  cli("DROP TRIGGER refuse");
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2024-05-01 10:00:00", "/x/a.mp3")));
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions WHERE audio_recording_id = "
                "(SELECT id FROM AudioRecordings WHERE file_path = '/x/a.mp3')"),
            "1\n");
}

// A recording whose id cannot be read back, because the lookup fails or
// finds nothing, leaves its transcription unlinked, never unwritten.
TEST_F(HistoryTest, ATranscriptionWhoseRecordingCannotBeLookedUpIsStillWritten) {
  // The view makes reading the id of any path containing "unreadable" raise a JSON error. Its
  // insert trigger silently skips paths containing "dropped", and its update trigger forwards
  // duration changes to Kept. Kept therefore numbers the unreadable path 1 and the kept path 2,
  // and the first two transcriptions are written with a NULL link.
  db();
  // The recordings behind a view: reading the id of one path fails, and
  // another path is never kept.
  cli("ALTER TABLE AudioRecordings RENAME TO Kept; "
      "CREATE VIEW AudioRecordings AS SELECT CASE WHEN file_path GLOB '*unreadable*' "
      "THEN json('{') ELSE id END AS id, file_path, timestamp_start, duration_seconds FROM Kept; "
      "CREATE TRIGGER keep INSTEAD OF INSERT ON AudioRecordings "
      "WHEN NEW.file_path NOT GLOB '*dropped*' BEGIN INSERT OR IGNORE INTO Kept "
      "(file_path, timestamp_start, duration_seconds) "
      "VALUES (NEW.file_path, NEW.timestamp_start, NEW.duration_seconds); END; "
      "CREATE TRIGGER fill INSTEAD OF UPDATE ON AudioRecordings BEGIN UPDATE Kept "
      "SET duration_seconds = NEW.duration_seconds WHERE file_path = OLD.file_path; END");
  for (const char* path : {"/x/unreadable.mp3", "/x/dropped.mp3", "/x/kept.mp3"}) {
    auto id = insert_history_entry(files_, entry_at("2024-05-01 10:00:00", path));
    EXPECT_TRUE(id) << path << ": " << id.error();
  }
  EXPECT_EQ(cli("SELECT quote(audio_recording_id) FROM Transcriptions ORDER BY id"),
            "NULL\nNULL\n2\n");
  EXPECT_EQ(cli("SELECT id, file_path FROM Kept ORDER BY id"),
            "1|/x/unreadable.mp3\n2|/x/kept.mp3\n");
}

// A second writer of the process waits for the first instead of failing,
// however long the first one takes.
TEST_F(HistoryTest, WritersOfTheProcessWaitForEachOther) {
  // While this thread holds the lock, the async insert must still be pending after 300 ms with no
  // row written. After release it completes. The callback passed to write_history deletes every
  // row and then fails, and the count stays 1, so the delete was rolled back. The later update on
  // this same thread goes through, so the lock was given back.
  db();
  auto held = HistoryWriteLock::acquire();
  auto insert = std::async(std::launch::async, [this] {
    return insert_history_entry(files_, entry_at("2024-05-01 10:00:00", "/x/b.mp3"));
  });
  EXPECT_EQ(insert.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "0\n");
  held.release();
  auto id = insert.get();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "1\n");
  // A failed write gives the lock back, and rolls back what it wrote.
  auto failed = write_history(files_, [](Connection& c) -> Result<void> {
    if (auto r = c.execute("DELETE FROM Transcriptions"); !r) return r;
    return Err("stopped");
  });
  EXPECT_EQ(failed.error(), "stopped");
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "1\n");
  EXPECT_TRUE(update_sync_fields(files_, *id, "error", std::nullopt, {}, {}, {}));
}

// Inserts and retention purges overlapping from many threads: every entry
// keeps its row, its recording entry and its file; the purge removes only
// real orphans.
TEST_F(HistoryTest, OverlappingInsertsAndPurgesLoseNothing) {
  // 8 threads each run 25 save, insert and purge rounds, 200 in all, with a shared atomic failure
  // count. Saves stamped with the same millisecond must get distinct names. The purge cutoff
  // precedes every new entry, so only the pre-existing orphan row, which has no transcription, and
  // its file may go. At the end the folder's files must equal exactly the 200 recorded paths.
  db();
  fs::create_directories(recordings_);
  // An orphan from before: the purges remove it and its file.
  const std::string orphan = recordings_ + "/orphan.mp3";
  write_file(orphan, "old");
  cli("INSERT INTO AudioRecordings (file_path, timestamp_start, duration_seconds) VALUES ('" +
      orphan + "', '2024-01-01 00:00:00', 1)");
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The bytes encode thread and round, so every saved file has distinct content.
        const std::vector<std::uint8_t> bytes = {std::uint8_t(t), std::uint8_t(i)};
        auto saved = save_recording_file(files_, bytes, "mp3", UtcInstant::now());
        if (!saved || !*saved) {
          ++failures;
          continue;
        }
        HistoryEntry e;
        e.timestamp = UtcInstant::now();
        e.timestamp_start = e.timestamp;
        e.audio_path = **saved;
        e.duration_seconds = 1;
        e.profile_id = t;
        if (!insert_history_entry(files_, e)) ++failures;
        if (!purge_history_before(files_, *parse_history_timestamp("2024-03-01 00:00:00")))
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string n = std::to_string(kThreads * kEach) + "\n";
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), n);
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions WHERE audio_recording_id IS NULL"), "0\n");
  EXPECT_EQ(cli("SELECT count(DISTINCT audio_recording_id) FROM Transcriptions"), n);
  EXPECT_EQ(cli("SELECT count(*) FROM AudioRecordings"), n);
  EXPECT_FALSE(fs::exists(orphan));
  std::set<std::string> named, kept;
  std::istringstream listed(cli("SELECT file_path FROM AudioRecordings"));
  for (std::string line; std::getline(listed, line);) named.insert(line);
  for (const auto& f : fs::directory_iterator(recordings_)) kept.insert(f.path().string());
  EXPECT_EQ(kept, named);
}

// A missing file is logged with its full path and the system's message. A directory is logged with
// "Is a directory" and left in place.
TEST_F(HistoryTest, AFailedRemovalNamesThePathOnceAndTheSystemsError) {
  fs::create_directories(recordings_ + "/folder.mp3");
  const std::string missing = recordings_ + "/gone.mp3";
  LogCapture logs;
  remove_recording_files(files_, {missing, recordings_ + "/folder.mp3"});
  const std::string text = logs.text();
  EXPECT_NE(text.find("Failed to remove audio file " + missing + ": No such file or directory\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("folder.mp3: Is a directory\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(recordings_ + "/folder.mp3"));
}

// A status is always written, while a nullopt argument leaves its column as it was. The first call
// keeps "sid" and replaces the expiry. The second keeps the expiry, the device and has_audio set
// by the first.
TEST_F(HistoryTest, SyncFieldsChangeOnlyWhenGiven) {
  HistoryEntry e = entry_at("2024-05-01 10:00:00");
  e.sync_id = "sid";
  e.sync_expires_at = "old-expiry";
  auto id = insert_history_entry(files_, e);
  ASSERT_TRUE(id);
  ASSERT_TRUE(update_sync_fields(files_, *id, "cloud", std::nullopt, "2024-06-01T00:00:00Z",
                                 "dev-1", true));
  EXPECT_EQ(
      cli("SELECT sync_status, sync_id, sync_expires_at, sync_source_device_id, sync_has_audio "
          "FROM Transcriptions"),
      "cloud|sid|2024-06-01T00:00:00Z|dev-1|1\n");
  ASSERT_TRUE(
      update_sync_fields(files_, *id, "error", "sid", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(
      cli("SELECT sync_status, sync_id, sync_expires_at, sync_source_device_id, sync_has_audio "
          "FROM Transcriptions"),
      "error|sid|2024-06-01T00:00:00Z|dev-1|1\n");
}

// The end of a transcription, observed through the events, the pushes and
// the rows left behind.
class FinishTest : public HistoryTest {
 protected:
  // The installed push hook records the sync id and row id it receives. It also snapshots the row
  // count at that moment and returns push_result_, which a test can set to an error.
  FinishTest() : app_(shell_, storage::RuntimeStoragePaths{}, state::AppContext{}, app_storage()) {
    auto state = std::make_shared<state::AppState>();
    state->sync_push = [this](state::App&, const SyncPush& p, std::optional<std::int64_t> row) {
      pushes_.emplace_back(p.sync_id, row);
      // Rows present when the push runs: the retention has not run yet.
      rows_at_push_ = cli("SELECT count(*) FROM Transcriptions");
      return push_result_;
    };
    app_.manage(state);
  }

  // The entry is stamped now so the 30-day retention keeps it. A push with sync id "sid-1" is
  // attached only when asked for.
  TranscriptionEnd end_with(TranscriptionOrigin origin, bool push) {
    TranscriptionEnd end;
    end.origin = origin;
    end.history.retention_days = 30;
    end.entry = entry_at(format_utc_timestamp(UtcInstant::now()));
    if (push) {
      end.push = SyncPush{};
      end.push->sync_id = "sid-1";
    }
    return end;
  }
  // Every emitted event must be history_updated, and its payload is returned as JSON text.
  std::vector<std::string> sources() {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted) {
      EXPECT_EQ(e.event, "history_updated");
      out.push_back(e.payload.dump());
    }
    return out;
  }

  // Declared before app_, because app_ is constructed from it and members are built in declaration
  // order.
  FakeShell shell_;
  state::App app_;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> pushes_;
  std::string rows_at_push_;
  Result<void> push_result_ = Ok();
};

// The year-2000 row is row 1 and the new entry gets 2, which the push receives. Both rows still
// exist at push time, so retention runs only after the push and leaves row 2 alone. The Dual
// origin announces the source "stream".
TEST_F(FinishTest, InsertsAnnouncesPushesThenAppliesRetention) {
  // An old row the retention will remove once the push is done.
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2000-01-01 00:00:00")));
  ASSERT_TRUE(finish_transcription(app_, end_with(TranscriptionOrigin::Dual, true)));
  EXPECT_EQ(sources(), std::vector<std::string>{R"({"source":"stream"})"});
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].second, 2);
  EXPECT_EQ(rows_at_push_, "2\n");
  EXPECT_EQ(cli("SELECT id FROM Transcriptions"), "2\n");
}

// With history off, the push runs with no row id, and the year-2000 row survives, showing
// retention was skipped. After the refused insert, finish still succeeds and the old row is
// purged, leaving the silent row. With the failing push, the "file" event is still emitted, and
// three rows remain: the silent row, the new row and the unpurged old row.
TEST_F(FinishTest, Variants) {
  // The dual stop without a service answer writes silently.
  auto silent = end_with(TranscriptionOrigin::Dual, false);
  silent.announce = false;
  ASSERT_TRUE(finish_transcription(app_, silent));
  EXPECT_TRUE(shell_.emitted.empty());
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "1\n");

  // History off in the settings: pushed without a row id, nothing written.
  auto off = end_with(TranscriptionOrigin::Voice, true);
  off.history.enabled = false;
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2000-01-01 00:00:00")));
  ASSERT_TRUE(finish_transcription(app_, off));
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].second, std::nullopt);
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "2\n");  // no retention either

  // A failed insert: no event, no push, the retention still runs.
  cli("CREATE TRIGGER refuse BEFORE INSERT ON Transcriptions BEGIN SELECT RAISE(ABORT, 'full'); "
      "END");
  ASSERT_TRUE(finish_transcription(app_, end_with(TranscriptionOrigin::File, true)));
  EXPECT_TRUE(shell_.emitted.empty());
  EXPECT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "1\n");

  // A push that cannot start ends the routine with its error, before retention.
  cli("DROP TRIGGER refuse");
  ASSERT_TRUE(insert_history_entry(files_, entry_at("2000-01-01 00:00:00")));
  push_result_ = Err("lock");
  auto r = finish_transcription(app_, end_with(TranscriptionOrigin::File, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lock");
  EXPECT_EQ(sources(), std::vector<std::string>{R"({"source":"file"})"});
  EXPECT_EQ(cli("SELECT count(*) FROM Transcriptions"), "3\n");
}

}  // namespace
}  // namespace qv::test
