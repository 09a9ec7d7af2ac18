#include "core/serial_lane.h"

#include <system_error>

#include "core/log.h"

namespace qv {

void SerialLane::post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    lock.unlock();
    job = nullptr;  // dropped outside the lock: its destruction may answer a caller
    return;
  }
  queue_.push_back(std::move(job));
  if (thread_.joinable()) {
    cv_.notify_one();
    return;
  }
  try {
    // The thread waits for the lock held here, so its id is known first.
    thread_ = std::thread(&SerialLane::work, this);
    thread_id_ = thread_.get_id();
  } catch (const std::system_error& e) {
    // Nothing can run the job: run it here rather than lose it.
    log::error("app_lib", "failed to start a lane thread: {}", e.what());
    auto own = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    run_guarded(own);
  }
}

bool SerialLane::on_lane() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::this_thread::get_id() == thread_id_;
}

void SerialLane::stop() {
  std::deque<std::function<void()>> dropped;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  dropped.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable() || std::this_thread::get_id() == thread_id_) return;
    thread = std::move(thread_);
  }
  thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  thread_id_ = std::thread::id();
}

void SerialLane::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(job);
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
  }
}

}  // namespace qv
