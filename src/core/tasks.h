// The task runner of asynchronous commands, workflows and background work.
// Bodies block (on HTTP for up to minutes), so the pool grows on demand up to
// a cap and idle threads retire; a task never waits for a free thread while
// the pool is below the cap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

class TaskRunner {
 public:
  explicit TaskRunner(std::size_t max_threads = 256,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // The process-wide runner.
  static TaskRunner& global();

  // Runs `task` on a pool thread (or at once, in inline mode). An escaping
  // exception is logged as a panic.
  void spawn(std::function<void()> task);
  // Same pool: every task may block.
  void spawn_blocking(std::function<void()> task) { spawn(std::move(task)); }

  // Tests run tasks on the calling thread where order matters.
  void set_inline(bool on) { inline_.store(on); }

  // Raises the cancel flag, then waits up to `deadline` for running and
  // queued tasks. Returns the number of tasks still unfinished.
  std::size_t shutdown(std::chrono::milliseconds deadline);
  bool cancelled() const { return cancelled_.load(); }
  // Tasks queued or running.
  std::size_t pending() const;
  std::size_t threads() const;

 private:
  void worker();
  // Joins the threads that have retired.
  void join_retired();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  // Worker threads by id. One that retires moves its thread to `ended_`,
  // joined by the next spawn or by shutdown: a thread's own exit work
  // (freeing libraries' per-thread state) ends before the runner reports it.
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> ended_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::atomic<bool> inline_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace qv
