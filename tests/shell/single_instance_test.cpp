// The single-instance guard: the first launch listens, a later one hands
// over its command line and working folder.
#include "shell/gtk/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.h"

namespace qv::test {
namespace {

TEST(SingleInstance, SecondLaunchHandsOverAndTheFirstHearsIt) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str().c_str());
  auto first = shell::SingleInstance::acquire("com.example.test", {"a"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);

  std::optional<std::string> second_error;
  bool second_first = true;
  std::thread second([&] {
    auto r = shell::SingleInstance::acquire("com.example.test", {"quillovox", "--flag"}, "/work");
    if (!r)
      second_error = r.error();
    else
      second_first = *r != nullptr;
  });
  std::optional<json> launch;
  for (int i = 0; i < 100 && !launch; ++i) {
    launch = (*first)->accept_launch();
    if (!launch) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["args"], (json{"quillovox", "--flag"}));
  EXPECT_EQ((*launch)["cwd"], "/work");
  second.join();
  EXPECT_FALSE(second_error) << *second_error;
  EXPECT_FALSE(second_first);  // this launch ends

  // Once the first is gone, the next launch is first again.
  first->reset();
  auto third = shell::SingleInstance::acquire("com.example.test", {}, "/");
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(*third);
}

// Only a regular file serves as the lock: anything else at its name is an
// error at once, never waited on or locked.
TEST(SingleInstance, ALockThatIsNotARegularFileIsRefused) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str().c_str());
  std::string lock = dir.str() + "/com.example.test.lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto r = shell::SingleInstance::acquire("com.example.test", {}, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open " + lock + ": not a regular file");
}

TEST(SingleInstance, PrivateFolderWithoutRuntimeDir) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", tmp.str().c_str());
  auto folder = shell::single_instance_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, tmp.str() + "/quillovox-" + std::to_string(::getuid()));
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others can enter is refused rather than used.
  ::chmod(folder->c_str(), 0755);
  auto refused = shell::single_instance_folder();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unsafe runtime folder"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
