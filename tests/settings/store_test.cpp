/*
 * Exercises the file-backed settings Store. It covers how open_store shares one map per path, how
 * saving writes the file with mode 0600 and leaves no temporary file, and how automatic saves
 * behave when delayed or flushed. It also covers unreadable or oversized files moved aside,
 * refusal of non-regular files, and saving through a symlink. The autosave delay and the store
 * registry are process-wide, so the fixture resets the registry around every test, and tests that
 * change the delay set it back to 100 ms.
 */
#include "settings/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_stores_for_tests(); }
  void TearDown() override { reset_stores_for_tests(); }
  test::TempDir dir;
};

TEST_F(StoreTest, MissingFileIsEmptyAndSaveCreatesFolders) {
  auto path = (dir / "a/b/quillovox-store.json").string();
  auto store = open_store(path);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_TRUE((*store)->keys().empty());
  (*store)->set("history_enabled", true);
  ASSERT_TRUE((*store)->save().ok());
  // The nested folders a/b did not exist before this save.
  EXPECT_EQ(parse_json(test::read_file(path)), json({{"history_enabled", true}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The permission bits must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, OneMapPerFileSharedByEveryOpener) {
  auto path = (dir / "s.json").string();
  auto a = open_store(path);
  auto b = open_store(path);
  ASSERT_TRUE(a.ok() && b.ok());
  (*a)->set("k", 1);
  // Both openers hold the same map, so a change made through one is seen through the other.
  EXPECT_EQ((*b)->get("k"), json(1));
}

TEST_F(StoreTest, AutoSaveAfterTheLastChangeAndFlushAtExit) {
  set_autosave_delay(std::chrono::milliseconds(20));
  auto path = (dir / "s.json").string();
  auto s = *open_store(path);
  s->set("a", 1);
  // No explicit save is made, so the file can only appear through the automatic save.
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(path); }));
  EXPECT_EQ(parse_json(test::read_file(path)), json({{"a", 1}}));
  set_autosave_delay(std::chrono::seconds(30));
  s->set("b", 2);
  flush_all_stores();
  EXPECT_EQ(parse_json(test::read_file(path)), json({{"a", 1}, {"b", 2}}));
  set_autosave_delay(std::chrono::milliseconds(100));
}

// A change already saved at once is not written a second time by the
// automatic save: the file may have been replaced since.
TEST_F(StoreTest, AutoSaveLeavesAStoreSavedSinceAlone) {
  set_autosave_delay(std::chrono::milliseconds(20));
  auto path = (dir / "s.json").string();
  auto s = *open_store(path);
  s->set("a", 1);
  // This explicit save leaves nothing pending, so the automatic save due after the earlier set
  // must not rewrite the replaced file.
  ASSERT_TRUE(s->save().ok());
  test::write_file(path, "{\"replaced\":true}");
  // Saves run in the order they are due: once a later store's file is
  // written, the first store's automatic save has had its turn.
  auto later_path = (dir / "later.json").string();
  (*open_store(later_path))->set("b", 2);
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(later_path); }));
  EXPECT_EQ(test::read_file(path), "{\"replaced\":true}");
  set_autosave_delay(std::chrono::milliseconds(100));
}

TEST_F(StoreTest, CorruptFileIsKeptAsideNeverOverwritten) {
  for (const char* content : {"{not json", "[1,2]", "\"text\""}) {
    // The registry is reset so that each content is loaded fresh rather than served from a map
    // already open.
    reset_stores_for_tests();
    test::TempDir d;
    auto path = (d / "quillovox-store.json").string();
    test::write_file(path, content);
    auto s = open_store(path);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE((*s)->keys().empty());
    EXPECT_FALSE(fs::exists(path));
    int aside = 0;
    for (auto& e : fs::directory_iterator(d.path())) {
      if (e.path().filename().string().rfind("quillovox-store.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(test::read_file(e.path()), content);
      }
    }
    EXPECT_EQ(aside, 1) << content;
  }
}

// Nesting past the limit and oversized files are kept aside like any other
// unreadable store; a store at the limit loads and saves.
TEST_F(StoreTest, NestingAndSizeLimits) {
  auto nested = [](std::size_t levels) {
    // nested(n) wraps n-1 arrays inside one object, for a total depth of n. For example nested(3)
    // is {"k":[[]]}.
    return "{\"k\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string content;
    bool kept;
    std::uint64_t size = 0;  // grown (sparse) to this size when set
  };
  // Depth 256 loads and depth 257 is refused. The depth 100000 case checks that very deep input is
  // also just moved aside.
  const std::vector<Case> cases = {{nested(256), true},
                                   {nested(257), false},
                                   {nested(100000), false},
                                   {"{}", false, kMaxStoreBytes + 1}};
  for (const auto& c : cases) {
    reset_stores_for_tests();
    test::TempDir d;
    auto path = (d / "quillovox-store.json").string();
    test::write_file(path, c.content);
    if (c.size != 0) fs::resize_file(path, c.size);
    // The size is taken before opening, because the file is moved aside.
    const auto size = fs::file_size(path);
    auto s = open_store(path);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ((*s)->has("k"), c.kept) << size;
    if (c.kept) {
      EXPECT_TRUE((*s)->save().ok());
      continue;
    }
    EXPECT_FALSE(fs::exists(path));
    int aside = 0;
    for (auto& e : fs::directory_iterator(d.path())) {
      if (e.path().filename().string().rfind("quillovox-store.json.corrupt-", 0) == 0) {
        ++aside;
        // The set-aside copy keeps the original size, including the oversized sparse file.
        EXPECT_EQ(fs::file_size(e.path()), size);
      }
    }
    EXPECT_EQ(aside, 1) << size;
  }
}

// A FIFO or a device at the path (directly or through a link) is refused
// without reading it and left where it is.
TEST_F(StoreTest, OnlyARegularFileIsRead) {
  auto fifo = (dir / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto zero = dir / "zero.json";
  fs::create_symlink("/dev/zero", zero);
  for (const auto& path : {fifo, zero.string()}) {
    auto s = open_store(path);
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ(s.error(), "settings store is not a regular file: " + path);
    // symlink_status checks that the path itself, including the link, is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(zero));
}

TEST_F(StoreTest, UnreadableLocationIsAnError) {
  test::write_file(dir / "file", "x");
  // The parent path is a regular file, so the failure carries the system's "Not a directory" text.
  auto s = open_store((dir / "file/quillovox-store.json").string());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("Not a directory"), std::string::npos) << s.error();
}

TEST_F(StoreTest, SaveThroughSymlinkReplacesTheTarget) {
  auto target = dir / "real/store.json";
  test::write_file(target, "{}");
  fs::create_symlink(target, dir / "link.json");
  auto s = *open_store((dir / "link.json").string());
  s->set("x", "y");
  ASSERT_TRUE(s->save().ok());
  // The link stays a link, and the new content lands in the file it points to.
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(parse_json(test::read_file(target)), json({{"x", "y"}}));
}

}  // namespace
}  // namespace qv::settings
