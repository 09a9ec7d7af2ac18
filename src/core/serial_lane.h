// A lane of jobs run one at a time, in the order they were posted, on one
// thread of its own (started with the first job). Work that must neither
// overlap nor overtake itself, whichever thread asks for it, goes here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/panic.h"
#include "core/result.h"

namespace qv {

class SerialLane {
 public:
  // What a job waited for with `run` answers when the lane was stopped
  // before it could run.
  static constexpr const char* kStopped = "the program is quitting";

  SerialLane() = default;
  ~SerialLane() { stop(); }
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Queues `job` behind those posted before it. A stopped lane drops it:
  // it is destroyed without running. An escaping exception is logged as a
  // panic and the lane goes on.
  void post(std::function<void()> job);

  // Runs `job` on the lane behind what was posted before it and waits for
  // its result; on the lane's own thread it runs at once, so a job may call
  // code that uses the lane. `job` returns a `Result`; an escaping
  // exception answers "panic: {msg}", a stopped lane `kStopped`.
  template <typename F>
  auto run(F job) -> decltype(job());

  // Whether the calling thread is this lane's.
  bool on_lane() const;

  // Drops the queued jobs, waits for the one running and joins the thread.
  // Later posts are dropped.
  void stop();

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
  std::thread::id thread_id_;
  bool stopped_ = false;
};

template <typename F>
auto SerialLane::run(F job) -> decltype(job()) {
  using R = decltype(job());
  if (on_lane()) return job();
  // Signalled when the job is gone, run or dropped: the caller's stack it
  // refers to is no longer used after that.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool gone = false;
    std::optional<R> result;
  };
  struct Ticket {
    explicit Ticket(Waiter* w) : waiter(w) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      std::lock_guard<std::mutex> lock(waiter->mutex);
      waiter->gone = true;
      waiter->cv.notify_all();
    }
    Waiter* waiter;
  };
  Waiter waiter;
  auto ticket = std::make_shared<Ticket>(&waiter);
  post([ticket, &job] {
    std::optional<R> result;
    if (auto failure = run_guarded([&] { result.emplace(job()); })) {
      result.emplace(Err("panic: " + *failure));
    }
    std::lock_guard<std::mutex> lock(ticket->waiter->mutex);
    ticket->waiter->result = std::move(result);
  });
  ticket.reset();
  std::unique_lock<std::mutex> lock(waiter.mutex);
  waiter.cv.wait(lock, [&] { return waiter.gone; });
  if (!waiter.result) return Err(kStopped);
  return std::move(*waiter.result);
}

}  // namespace qv
