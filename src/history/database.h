// The history database file: where it lives, how a connection is opened, its
// schema and the migrations that bring an older file up to date. There is no
// long-lived connection: every operation opens its own and drops it.
#pragma once

#include <set>
#include <string>

#include "core/result.h"
#include "history/sqlite.h"

namespace qv::history {

// Read-write, create, URI file names, no mutex.
inline constexpr int kOpenFlags = 0x8046;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr const char* kSyncIdIndex = "idx_transcriptions_sync_id";

// True when QUILLOVOX_HISTORY_DISABLE is on (read anew on every call).
bool history_disabled();

// Opens the database at the resolved path: legacy copy, folders, open,
// schema, migrations and the unique sync-id index.
Result<Connection> open_history_db();
// The same at an explicit path (the legacy copy included).
Result<Connection> open_history_db_at(const std::string& path);

// Column names of `table` (empty when the table does not exist).
Result<std::set<std::string>> history_table_columns(Connection& db, const std::string& table);

// Creates the parent folder of `path` with all missing levels.
Result<void> ensure_parent_dir(const std::string& path);

// The name SQLite is given for `path`: a relative path that would read as a
// "file:" URI gets a "./" prefix, so it always names a plain file.
std::string sqlite_file_name(const std::string& path);

}  // namespace qv::history
