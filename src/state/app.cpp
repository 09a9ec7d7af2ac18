/*
 * Builds the application handle and coordinates access to the state. storage_of resolves storage
 * from the paths using only the variables they export, and the constructors make sure a key store
 * is always present. manage registers the state once and wakes every waiter. The destructor and
 * wait_state share a waiter count under one mutex, so the handle is not destroyed while a
 * wait_state call is still inside.
 */
#include "state/app.h"

#include "telemetry/telemetry.h"

namespace qv::state {

AppStorage storage_of(const storage::RuntimeStoragePaths& paths) {
  auto exported = storage::exported_variables(paths);
  // Answers only from the exported pairs, first match winning, so the real process environment is
  // never consulted.
  storage::EnvLookup env = [exported](const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, v] : exported) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  return AppStorage{storage::resolve_history_files(paths, env, env),
                    telemetry::telemetry_path(paths.log_dir, env, env),
                    std::make_shared<storage::UnavailableKeyStore>(),
                    storage::default_log_dir(env, true)};
}

App::App(shell::Shell& shell, storage::RuntimeStoragePaths paths, AppContext context)
    : App(shell, paths, std::move(context), storage_of(paths)) {}

App::App(shell::Shell& shell, storage::RuntimeStoragePaths paths, AppContext context,
         AppStorage storage)
    : shell_(shell),
      paths_(std::move(paths)),
      storage_(std::move(storage)),
      context_(std::move(context)) {
  // Keeps key_store() from dereferencing null when a caller hands in storage without a key store.
  if (!storage_.key_store) storage_.key_store = std::make_shared<storage::UnavailableKeyStore>();
}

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
  // Blocks until every wait_state has left; each of them wakes because closing_ is now set.
  cv_.wait(lock, [&] { return waiters_ == 0; });
}

std::shared_ptr<AppState> App::wait_state(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  cv_.wait_for(lock, timeout, [&] { return state_ != nullptr || closing_; });
  // The last waiter to leave notifies, so a destructor blocked on waiters_ == 0 can go on.
  if (--waiters_ == 0) cv_.notify_all();
  // While closing, null is returned even if the state was registered during the wait.
  return closing_ ? nullptr : state_;
}

Result<std::shared_ptr<settings::Store>> App::store() const {
  // Each call goes to open_store with the run's store path; nothing is cached in the handle.
  return settings::open_store(paths_.store_path);
}

}  // namespace qv::state
