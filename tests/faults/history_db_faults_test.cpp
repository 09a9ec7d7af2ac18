// history.db held by another process past the busy timeout, and a file that
// is not a database at all: the write fails with SQLite's words, and what
// the file held before is still there afterwards.
#include <gtest/gtest.h>

#include "history/history_fixture.h"
#include "history/writes.h"
#include "support/child.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

history::HistoryEntry entry(const std::string& text) {
  history::HistoryEntry e;
  e.transcribed_text = text;
  return e;
}

class HistoryDbFaults : public HistoryTest {};

TEST_F(HistoryDbFaults, ADatabaseLockedPastTheBusyTimeoutFailsTheWriteUntilReleased) {
  ASSERT_TRUE(history::insert_history_entry(files_, entry("first")).ok());
  Child::Options o;
  o.open_input = true;
  o.capture_output = true;
  Child holder({"sqlite3", "-batch", db_path_}, o);
  holder.write_input("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
  ASSERT_EQ(holder.read_line(30s), "held");
  auto locked = history::insert_history_entry(files_, entry("second"));
  ASSERT_FALSE(locked.ok());
  EXPECT_NE(locked.error().find("database is locked"), std::string::npos) << locked.error();
  holder.close_input();  // the holder ends, its transaction rolled back
  EXPECT_EQ(holder.wait(30s), 0);
  ASSERT_TRUE(history::insert_history_entry(files_, entry("third")).ok());
  EXPECT_EQ(sqlite3_cli(db_path_, "SELECT transcribed_text FROM Transcriptions ORDER BY id"),
            "first\nthird\n");
}

TEST_F(HistoryDbFaults, AFileThatIsNotADatabaseIsReportedAndLeftAsItWas) {
  std::filesystem::create_directories(std::filesystem::path(db_path_).parent_path());
  const std::string garbage(4096, 'g');
  write_file(db_path_, garbage);
  auto inserted = history::insert_history_entry(files_, entry("lost?"));
  ASSERT_FALSE(inserted.ok());
  EXPECT_NE(inserted.error().find("file is not a database"), std::string::npos) << inserted.error();
  EXPECT_EQ(read_file(db_path_), garbage);
}

}  // namespace
}  // namespace qv::test
