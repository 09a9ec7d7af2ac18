// The history database file: where it lives, how a connection is opened, its
// schema and the migrations that bring an older file up to date. There is no
// long-lived connection: every operation opens its own and drops it.
//
// Writes: every change of the history is one transaction (BEGIN IMMEDIATE),
// and the writes of this process run one at a time, each waiting for the
// one before it instead of failing with "database is locked". A reader never
// sees half of an entry, and the retention purge never takes another
// writer's new recording for an orphan.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "core/result.h"
#include "history/sqlite.h"
#include "storage/storage_paths.h"

namespace qv::history {

// Read-write, create, URI file names, no mutex.
inline constexpr int kOpenFlags = 0x8046;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr const char* kSyncIdIndex = "idx_transcriptions_sync_id";

// True when QUILLOVOX_HISTORY_DISABLE is on (read anew on every call).
bool history_disabled();

// Opens the database of `files`: legacy copy, folders, open, schema,
// migrations and the unique sync-id index.
Result<Connection> open_history_db(const storage::HistoryFiles& files);
// The same at an explicit path; the legacy database, when given, is copied
// in when none exists there.
Result<Connection> open_history_db_at(const std::string& path,
                                      const std::optional<std::string>& legacy_db_path = {});

// The right to write the history in this process: one holder at a time;
// the others wait until it is released (on destruction at the latest) and
// get it in the order they asked for it.
class HistoryWriteLock {
 public:
  static HistoryWriteLock acquire();
  HistoryWriteLock(HistoryWriteLock&& other) noexcept;
  HistoryWriteLock& operator=(HistoryWriteLock&& other) noexcept;
  HistoryWriteLock(const HistoryWriteLock&) = delete;
  HistoryWriteLock& operator=(const HistoryWriteLock&) = delete;
  ~HistoryWriteLock();
  void release();

 private:
  HistoryWriteLock() = default;
  bool held_ = false;
};

// One write of the history of `files`: the write lock (waiting for the
// writer before), a connection, and `work` in one transaction on it (BEGIN IMMEDIATE, then
// COMMIT when it succeeds, ROLLBACK when it or the commit fails).
// `after_commit` runs once committed, still under the lock (the files of
// deleted recordings are removed there).
Result<void> write_history(const storage::HistoryFiles& files,
                           const std::function<Result<void>(Connection&)>& work,
                           const std::function<void()>& after_commit = {});

// The same on a connection the caller keeps open (for a write in several
// short turns).
Result<void> write_history_on(Connection& db, const std::function<Result<void>(Connection&)>& work);

// Column names of `table` (empty when the table does not exist).
Result<std::set<std::string>> history_table_columns(Connection& db, const std::string& table);

// Creates the parent folder of `path` with all missing levels.
Result<void> ensure_parent_dir(const std::string& path);

// The name SQLite is given for `path`: a relative path that would read as a
// "file:" URI gets a "./" prefix, so it always names a plain file.
std::string sqlite_file_name(const std::string& path);

}  // namespace qv::history
