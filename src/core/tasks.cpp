#include "core/tasks.h"

#include <thread>

#include "core/log.h"
#include "core/panic.h"

namespace qv {

TaskRunner::TaskRunner(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

TaskRunner::~TaskRunner() {
  shutdown(std::chrono::seconds(5));
}

namespace {
// Joins the threads it holds when it goes, after the runner's lock.
struct Joiner {
  std::vector<std::thread> threads;
  ~Joiner() {
    for (auto& t : threads) t.join();
  }
};
}  // namespace

TaskRunner& TaskRunner::global() {
  static TaskRunner* runner = new TaskRunner();  // outlives every static that spawns
  // Threads that retired with no spawn after them to join them are joined
  // on the way out; they have ended, so this waits for nothing.
  static struct RetiredAtExit {
    ~RetiredAtExit() { runner->join_retired(); }
  } retired_at_exit;
  return *runner;
}

void TaskRunner::join_retired() {
  Joiner ended;
  std::lock_guard<std::mutex> lock(mutex_);
  ended.threads.swap(ended_);
}

void TaskRunner::spawn(std::function<void()> task) {
  if (inline_.load()) {
    run_guarded(task);
    return;
  }
  Joiner ended;
  std::unique_lock<std::mutex> lock(mutex_);
  ended.threads.swap(ended_);
  if (stopping_) {
    log::warn("app_lib", "task dropped: the runtime is shutting down");
    return;
  }
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    try {
      // The worker waits for the lock held here, so it is listed first.
      std::thread worker(&TaskRunner::worker, this);
      workers_.emplace(worker.get_id(), std::move(worker));
    } catch (const std::system_error& e) {
      --threads_;
      log::error("app_lib", "failed to start a task thread: {}", e.what());
      if (threads_ == 0) {
        // Nothing can run the task: run it here rather than lose it.
        auto t = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        run_guarded(t);
      }
    }
  }
}

void TaskRunner::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke =
          work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle long enough: retire
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_guarded(task);
    task = nullptr;
    lock.lock();
    --running_;
    done_cv_.notify_all();
  }
  --threads_;
  if (auto self = workers_.find(std::this_thread::get_id()); self != workers_.end()) {
    ended_.push_back(std::move(self->second));
    workers_.erase(self);
  }
  done_cv_.notify_all();
}

std::size_t TaskRunner::shutdown(std::chrono::milliseconds deadline) {
  cancelled_.store(true);
  Joiner ended;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait_for(lock, deadline, [&] { return threads_ == 0; });
  ended.threads.swap(ended_);
  // Workers still busy past the deadline are left to the process's exit.
  for (auto& [id, worker] : workers_) worker.detach();
  workers_.clear();
  return running_ + queue_.size();
}

std::size_t TaskRunner::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ + queue_.size();
}

std::size_t TaskRunner::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

}  // namespace qv
