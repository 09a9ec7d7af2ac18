#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "core/panic.h"

namespace qv {
namespace {

TEST(TaskRunner, BlockingTasksNeverStarveEachOther) {
  // Every task blocks until all of them run at once: a fixed small pool would
  // deadlock here.
  constexpr int kTasks = 64;
  TaskRunner runner(256);
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    runner.spawn([&] {
      all_started.arrive_and_wait();
      ++finished;
    });
  }
  EXPECT_EQ(runner.shutdown(std::chrono::seconds(20)), 0u);
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_TRUE(runner.cancelled());
}

TEST(TaskRunner, EscapingExceptionIsContainedAndLaterTasksRun) {
  TaskRunner runner(2);
  std::atomic<int> ran{0};
  runner.spawn([] { panic("task failed"); });
  runner.spawn([&] { ++ran; });
  runner.spawn([&] { ++ran; });
  runner.shutdown(std::chrono::seconds(10));
  EXPECT_EQ(ran.load(), 2);
}

TEST(TaskRunner, InlineModeRunsOnTheCaller) {
  TaskRunner runner;
  runner.set_inline(true);
  std::thread::id where;
  runner.spawn([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Panic, MessageAndLocation) {
  try {
    panic("located");
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "located");
    EXPECT_NE(std::string(p.where().file_name()).find("tasks_test.cpp"), std::string::npos);
  }
  EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "unknown panic payload");
  auto failure = run_guarded([] { throw std::runtime_error("escaped"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "escaped");
}

}  // namespace
}  // namespace qv
