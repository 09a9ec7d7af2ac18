#include "core/serial_lane.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "support/wait.h"

namespace qv {
namespace {

// Posts from several threads at once: each thread's jobs keep their order
// and no two jobs ever overlap.
TEST(SerialLane, JobsRunOneAtATimeInTheOrderTheyWerePosted) {
  constexpr int kThreads = 4;
  constexpr int kJobs = 200;
  SerialLane lane;
  std::vector<std::vector<int>> seen(kThreads);
  int running = 0;  // touched by the jobs only: a race shows as an overlap
  bool overlapped = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        lane.post([&, t, i] {
          if (++running != 1) overlapped = true;
          seen[t].push_back(i);
          std::this_thread::yield();
          --running;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // A run waits for every job posted before it.
  ASSERT_TRUE(lane.run([] { return Result<void>(); }).ok());
  EXPECT_FALSE(overlapped);
  for (const auto& jobs : seen) {
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(jobs[i], i);
  }
}

TEST(SerialLane, RunAnswersNestsPanicsAndStops) {
  SerialLane lane;
  // A job may use the lane itself: the inner run goes at once.
  auto nested = lane.run([&]() -> Result<int> {
    EXPECT_TRUE(lane.on_lane());
    return lane.run([]() -> Result<int> { return 7; });
  });
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(*nested, 7);
  EXPECT_FALSE(lane.on_lane());
  EXPECT_EQ(lane.run([]() -> Result<void> { panic("lane job failed"); }).error(),
            "panic: lane job failed");
  EXPECT_TRUE(lane.run([] { return Result<void>(); }).ok());  // the lane went on

  // Stopping drops what is queued behind the running job, which ends first.
  std::promise<void> gate;
  auto open = gate.get_future().share();
  lane.post([open] { open.wait(); });
  auto queued = std::make_shared<bool>(false);
  std::weak_ptr<bool> held = queued;
  lane.post([queued] { *queued = true; });
  auto waiter = std::async(std::launch::async, [&] {
    return lane.run([]() -> Result<void> { return Err("ran after the stop"); });
  });
  queued.reset();
  std::thread stopper([&] { lane.stop(); });
  ASSERT_TRUE(test::wait_until([&] { return held.expired(); }));
  EXPECT_EQ(waiter.get().error(), SerialLane::kStopped);
  gate.set_value();
  stopper.join();

  // A stopped lane runs nothing more.
  auto later = std::make_shared<bool>(false);
  std::weak_ptr<bool> later_held = later;
  lane.post([later] { *later = true; });
  later.reset();
  EXPECT_TRUE(later_held.expired());
  EXPECT_EQ(lane.run([] { return Result<void>(); }).error(), SerialLane::kStopped);
}

}  // namespace
}  // namespace qv
