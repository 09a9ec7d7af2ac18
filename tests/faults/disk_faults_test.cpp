// A full or read-only disk under the code that writes the user's data: the
// settings store, the history, the recording of a dictation and the
// bug-report bundle each fail with a clear error and lose nothing written
// before.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/base64.h"
#include "faults/dictation_fixture.h"
#include "faults/small_disk.h"
#include "history/history_fixture.h"
#include "history/writes.h"
#include "settings/store.h"
#include "support/headless_driver.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each disk test runs once for each of these two faults, on a fresh disk per pass.
enum class Fault { Full, ReadOnly };

const char* name_of(Fault f) {
  return f == Fault::Full ? "full" : "read-only";
}

// Full writes a filler that takes every free block; ReadOnly remounts the tmpfs read-only.
void apply(SmallDisk& disk, Fault f) {
  f == Fault::Full ? disk.fill() : disk.make_read_only();
}

// Only file names, sorted so they compare with a fixed vector; a folder that cannot be opened sets
// ec and gives an empty list instead of throwing.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiskFaults, AStoreThatCannotBeSavedKeepsThePreviousFileAndItsChange) {
  QV_REQUIRE_SMALL_DISK();
  for (Fault f : {Fault::Full, Fault::ReadOnly}) {
    SCOPED_TRACE(name_of(f));
    // Called at both ends of each pass, as both passes open a store at a path of the same form on
    // a new disk.
    settings::reset_stores_for_tests();
    SmallDisk disk;
    const fs::path path = disk.root() / "config" / "quillovox-store.json";
    auto store = settings::open_store(path.string());
    ASSERT_TRUE(store.ok()) << store.error();
    (*store)->set("recording_audio_format", "ogg");
    ASSERT_TRUE((*store)->save().ok());
    // The saved "ogg" contents, which the failed save must leave byte for byte.
    const std::string before = read_file(path);
    apply(disk, f);
    (*store)->set("recording_audio_format", "mp3");
    auto saved = (*store)->save();
    ASSERT_FALSE(saved.ok());
    // rfind(prefix, 0) == 0 holds only when the error begins with the prefix.
    EXPECT_EQ(saved.error().rfind("failed to save settings store " + path.string() + ": ", 0), 0u)
        << saved.error();
    EXPECT_EQ(read_file(path), before);
    // The store file alone: no temporary or partial file is left beside it.
    EXPECT_EQ(entries(path.parent_path()), std::vector<fs::path>{"quillovox-store.json"});
    // The change waits in memory for a later save.
    EXPECT_TRUE((*store)->dirty());
    EXPECT_EQ((*store)->get("recording_audio_format"), json("mp3"));
    settings::reset_stores_for_tests();
  }
}

TEST(DiskFaults, AHistoryInsertThatCannotBeWrittenFailsAndKeepsTheEarlierRows) {
  QV_REQUIRE_SMALL_DISK();
  for (Fault f : {Fault::Full, Fault::ReadOnly}) {
    SCOPED_TRACE(name_of(f));
    SmallDisk disk(1024);
    const std::string db = (disk.root() / "data" / "history.db").string();
    const storage::HistoryFiles files{db, (disk.root() / "data" / "audio_records").string(), {}};
    ScopedEnv disable_env("QUILLOVOX_HISTORY_DISABLE", nullptr);
    history::HistoryEntry entry;
    entry.transcribed_text = "first";
    ASSERT_TRUE(history::insert_history_entry(files, entry).ok());
    apply(disk, f);
    // 256 KiB of text needs more pages than the database has free, so this insert must write to
    // the broken disk.
    entry.transcribed_text = std::string(256 * 1024, 'x');
    auto inserted = history::insert_history_entry(files, entry);
    ASSERT_FALSE(inserted.ok());
    EXPECT_FALSE(inserted.error().empty());
    // Only the row from before the fault, in a file that still passes SQLite's integrity check.
    EXPECT_EQ(sqlite3_cli(db, "SELECT transcribed_text FROM Transcriptions"), "first\n");
    EXPECT_EQ(sqlite3_cli(db, "PRAGMA integrity_check"), "ok\n");
  }
}

class DictationOnAFullDisk : public DictationFaultTest {};

TEST_F(DictationOnAFullDisk, TheTextIsStillPastedAndTheLostRecordingLogged) {
  QV_REQUIRE_SMALL_DISK();
  SmallDisk disk;
  const fs::path folder = disk.root() / "audio_records";
  fs::create_directories(folder);
  // Filled before the link is made, so the recording written during the dictation is what fails to
  // fit.
  disk.fill();
  // The application's recordings folder lies on the full disk.
  fs::create_directory_symlink(folder, recordings());
  ASSERT_NO_FATAL_FAILURE(expect_dictation_pasted());
  EXPECT_EQ(current_state(), workflow::RecordingState::Idle);
  EXPECT_NE(log_.text().find("[WARN][app_lib::commands] Failed to save history audio: "),
            std::string::npos)
      << log_.text();
  // The row is there without audio, and no cut recording is left behind.
  EXPECT_EQ(sqlite3_cli(db(),
                        "SELECT transcribed_text, audio_recording_id IS NULL "
                        "FROM Transcriptions"),
            "hello world|1\n");
  // No partial audio file remains in the folder on the full disk.
  EXPECT_TRUE(entries(folder).empty());
}

TEST(DiskFaults, ABundleThatDoesNotFitLeavesNoHalfZip) {
  QV_REQUIRE_SMALL_DISK();
  // Room for the staging copy of the screenshot, not for its ZIP as well.
  SmallDisk disk(640);
  // A fixed seed gives the same noise on every run.
  std::mt19937 random(7);
  std::string noise(400 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  HeadlessOptions o;
  // TMPDIR places the program's temporary files, the staging copy and the ZIP with them, on the
  // small disk.
  o.env = {{"TMPDIR", disk.root().string()}, {"QUILLOVOX_MOCK_BACKEND", "1"}};
  HeadlessDriver d(o);
  json screenshot{
      {"filename", "noise.png"}, {"mimeType", "image/png"}, {"bytesBase64", base64_encode(noise)}};
  json input{{"input",
              {{"title", "Disk full"},
               {"description", "The bundle does not fit."},
               {"locale", "en"},
               {"selectedTranscriptions", json::array()},
               {"clipboardImages", json::array({screenshot})}}}};
  json a = d.call("create_bug_report_bundle", input, 60s);
  ASSERT_TRUE(a.contains("error")) << a.dump().substr(0, 400);
  EXPECT_FALSE(a["error"].get<std::string>().empty());
  // Whatever is left at the disk root after the failure, none of it is a ZIP.
  for (const auto& name : entries(disk.root())) {
    EXPECT_NE(name.extension(), ".zip") << name;
  }
  // The program goes on.
  EXPECT_TRUE(d.call("get_runtime_storage_paths").contains("ok"));
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qv::test
