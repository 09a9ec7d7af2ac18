#include "state/app.h"

namespace qv::state {

App::App(shell::Shell& shell, storage::RuntimeStoragePaths paths, AppContext context)
    : shell_(shell), paths_(std::move(paths)), context_(std::move(context)) {}

void App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_) return;
  state_ = std::move(state);
  cv_.notify_all();
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

Result<std::shared_ptr<AppState>> App::ready_state() const {
  auto st = state();
  if (!st) return Err("application state is not ready");
  return st;
}

App::~App() {
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return waiters_ == 0; });
}

std::shared_ptr<AppState> App::wait_state(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  cv_.wait_for(lock, timeout, [&] { return state_ != nullptr || closing_; });
  if (--waiters_ == 0) cv_.notify_all();
  return closing_ ? nullptr : state_;
}

Result<std::shared_ptr<settings::Store>> App::store() const {
  return settings::open_store(paths_.store_path);
}

}  // namespace qv::state
