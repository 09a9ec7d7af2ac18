/*
 * Exercises TaskRunner, which runs spawned closures on worker threads, together with the panic
 * helpers. Tasks that block must each get a thread instead of queueing behind one another. An
 * exception escaping a task must be contained so that later tasks still run. shutdown must return
 * only after its workers have exited, thread-exit destructors included, and inline mode runs a
 * task on the caller's own thread.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>
#include <pthread.h>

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
  // A limit of 256 leaves room for all 64 tasks to be blocked at the same time.
  TaskRunner runner(256);
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    runner.spawn([&] {
      all_started.arrive_and_wait();
      ++finished;
    });
  }
  // The wait is bounded at 20 s. A zero result together with the full count shows that every task
  // finished, and afterwards the runner reports itself cancelled.
  EXPECT_EQ(runner.shutdown(std::chrono::seconds(20)), 0u);
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_TRUE(runner.cancelled());
}

TEST(TaskRunner, EscapingExceptionIsContainedAndLaterTasksRun) {
  TaskRunner runner(2);
  std::atomic<int> ran{0};
  // panic throws a Panic; the worker must catch it so that the next two tasks still run.
  runner.spawn([] { panic("task failed"); });
  runner.spawn([&] { ++ran; });
  runner.spawn([&] { ++ran; });
  // The result is not checked here, only that both plain tasks ran.
  runner.shutdown(std::chrono::seconds(10));
  EXPECT_EQ(ran.load(), 2);
}

// Libraries free their per-thread state (OpenSSL's random generators) in
// thread-exit handlers; an exit that came before them found it unreferenced.
std::atomic<bool> thread_state_freed{false};

TEST(TaskRunner, ShutdownReturnsAfterTheWorkersThreadExitWork) {
  thread_state_freed = false;  // a repeated run starts afresh
  static pthread_key_t key;
  // The key's destructor runs as a thread that set a non-null value exits. Its 300 ms sleep
  // exposes a shutdown that returns before the thread exit has finished.
  ASSERT_EQ(pthread_key_create(&key,
                               [](void*) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                 thread_state_freed = true;
                               }),
            0);
  {
    TaskRunner runner(4, std::chrono::seconds(30));
    std::latch ran(1);
    runner.spawn([&] {
      // Storing a non-null value is what arms the destructor for this worker thread.
      pthread_setspecific(key, &ran);
      ran.count_down();
    });
    // Waiting here makes sure the task has run before shutdown starts, so the worker holds a value
    // to clean up.
    ran.wait();
    EXPECT_EQ(runner.shutdown(std::chrono::seconds(60)), 0u);
    // This holds only if shutdown waited for the worker's exit, key destructor included, and not
    // just for the end of the task body.
    EXPECT_TRUE(thread_state_freed);
  }
  pthread_key_delete(key);
}

TEST(TaskRunner, InlineModeRunsOnTheCaller) {
  TaskRunner runner;
  // With inline set, spawn runs the closure before it returns, so where is already set and no join
  // is needed.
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
  // A payload that is neither a Panic nor a standard exception, such as an int, gets a fixed
  // fallback message.
  EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "unknown panic payload");
  // run_guarded yields the message of an escaped exception, here from a std::runtime_error.
  auto failure = run_guarded([] { throw std::runtime_error("escaped"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "escaped");
}

}  // namespace
}  // namespace qv
