// The application handle: the shell, the storage paths and what start-up
// resolved from them (the history's files, the telemetry file, the log
// folder, the key store), the application context and, once the setup hook
// registered it, the application state. Modules reach storage through it,
// never through the environment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "settings/store.h"
#include "shell/shell.h"
#include "state/app_context.h"
#include "state/app_state.h"
#include "storage/key_store.h"
#include "storage/storage_paths.h"

namespace qv::state {

// What start-up resolves beside the paths record, environment included.
struct AppStorage {
  storage::HistoryFiles history;
  std::string telemetry_path;
  std::shared_ptr<storage::KeyStore> key_store;
  // The log folder to report when the paths name none (or a blank one).
  std::optional<std::string> default_log_dir;
};

// The storage start-up resolves for `paths` when the environment holds only
// what it exports, with a key store that holds nothing.
AppStorage storage_of(const storage::RuntimeStoragePaths& paths);

class App {
 public:
  App(shell::Shell& shell, storage::RuntimeStoragePaths paths, AppContext context);
  App(shell::Shell& shell, storage::RuntimeStoragePaths paths, AppContext context,
      AppStorage storage);
  // Releases every wait_state still waiting (it answers null) and returns
  // once none is inside, so no waiting task outlives the handle.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() { return shell_; }
  const storage::RuntimeStoragePaths& paths() const { return paths_; }
  const storage::HistoryFiles& history_files() const { return storage_.history; }
  const std::string& telemetry_path() const { return storage_.telemetry_path; }
  storage::KeyStore& key_store() const { return *storage_.key_store; }
  const std::optional<std::string>& default_log_dir() const { return storage_.default_log_dir; }
  const AppContext& context() const { return context_; }

  // Registers the state once; a second registration is dropped.
  void manage(std::shared_ptr<AppState> state);
  // The state, or null before it is registered.
  std::shared_ptr<AppState> state() const;
  // The state, or "application state is not ready" before it is registered.
  Result<std::shared_ptr<AppState>> ready_state() const;
  // Waits up to `timeout` for the state to be registered; null when it was
  // not, or when the handle is going away.
  std::shared_ptr<AppState> wait_state(std::chrono::milliseconds timeout) const;

  // The settings store of this run.
  Result<std::shared_ptr<settings::Store>> store() const;

  void emit_all(const std::string& event, const json& payload) { shell_.emit_all(event, payload); }
  void emit_to(const std::string& label, const std::string& event, const json& payload) {
    shell_.emit_to(label, event, payload);
  }

 private:
  shell::Shell& shell_;
  storage::RuntimeStoragePaths paths_;
  AppStorage storage_;
  AppContext context_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::shared_ptr<AppState> state_;
  mutable std::size_t waiters_ = 0;
  bool closing_ = false;
};

}  // namespace qv::state
