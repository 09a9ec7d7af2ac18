// Shared set-up of the history suites: a temporary database and recordings
// folder handed to every call, a time zone switch, the sqlite3 program as an
// outside check, and an application handle whose shell records events.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "history/database.h"
#include "shell/shell.h"
#include "state/app.h"
#include "support/temp_dir.h"

namespace qv::test {

// Sets TZ for the life of the object; localtime reads it again through tzset.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  struct Retz {
    ~Retz() { ::tzset(); }
  } retz_;  // destroyed after env_: TZ is already restored then
  ScopedEnv env_;
};

// Runs one statement through the sqlite3 program, waiting for a program
// that writes at the same time; fails the test when it cannot.
inline std::string sqlite3_cli(const std::string& db, const std::string& sql) {
  auto r = run_process({"sqlite3", "-batch", "-cmd", ".timeout 10000", db, sql});
  if (!r) {
    ADD_FAILURE() << "sqlite3 could not start: " << r.error();
    return "";
  }
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest()
      : db_path_((dir_ / "data" / "history.db").string()),
        recordings_((dir_ / "data" / "audio_records").string()),
        files_{db_path_, recordings_, std::nullopt} {}

  // Opens (creating) the database; fails the test on error.
  history::Connection db() {
    auto c = history::open_history_db(files_);
    if (!c) {
      ADD_FAILURE() << c.error();
      std::abort();
    }
    return std::move(*c);
  }
  std::string cli(const std::string& sql) { return sqlite3_cli(db_path_, sql); }
  // An application's storage with these files, the rest as start-up makes
  // it of `paths`.
  state::AppStorage app_storage(const storage::RuntimeStoragePaths& paths = {}) const {
    auto s = state::storage_of(paths);
    s.history = files_;
    return s;
  }

  TempDir dir_;
  std::string db_path_;
  std::string recordings_;
  storage::HistoryFiles files_;
  // The switch is read at every call: one the developer's shell set must
  // not turn the suites' history off.
  ScopedEnv disable_env_{"QUILLOVOX_HISTORY_DISABLE", nullptr};
};

}  // namespace qv::test
