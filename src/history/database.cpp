/*
 * Opens, creates and migrates the SQLite history database, and serialises this process's writes to
 * it. When the file is missing, open_history_db_at first copies in a legacy database. It then
 * creates the file owner-only and opens it, turning on foreign keys and a busy timeout. Next come
 * the three tables, the columns older files lack, and the sync-id and timestamp indexes. Each
 * writer takes a HistoryWriteLock from one ticket gate for the whole process, then runs its work
 * between BEGIN IMMEDIATE and COMMIT, rolling back on any failure.
 */
#include "history/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/env.h"
#include "core/uuid.h"
#include "storage/storage_paths.h"

namespace qv::history {

namespace fs = std::filesystem;

namespace {

// Each table is created only when absent; an existing table is kept as it is, so newer columns
// reach it through kAddedColumns.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS AudioRecordings ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_path TEXT NOT NULL UNIQUE, "
    "timestamp_start TIMESTAMP NOT NULL, "
    "duration_seconds REAL NOT NULL, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",

    "CREATE TABLE IF NOT EXISTS Transcriptions ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "audio_recording_id INTEGER, "
    "profile_id INTEGER, "
    "duration_seconds REAL, "
    "transcribed_text TEXT, "
    "report_markdown TEXT, "
    "report_plain_text TEXT, "
    "report_html TEXT, "
    "artifact_type TEXT, "
    "report_type TEXT, "
    "primary_stt_text TEXT, "
    "secondary_stt_text TEXT, "
    "stt_model_used TEXT NOT NULL, "
    "timestamp TIMESTAMP NOT NULL, "
    "transcription_latency_seconds REAL, "
    "windows_username TEXT, "
    "stt_prompt TEXT, "
    "post_treatment_prompt TEXT, "
    "post_treatment_result TEXT, "
    "expected_transcription TEXT, "
    "sync_id TEXT, "
    "sync_status TEXT, "
    "sync_expires_at TEXT, "
    "sync_source_device_id TEXT, "
    "sync_has_audio INTEGER, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (audio_recording_id) REFERENCES AudioRecordings(id) ON DELETE SET NULL)",

    "CREATE TABLE IF NOT EXISTS PostProcessingEvents ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "profile_id INTEGER, "
    "original_text TEXT, "
    "revised_text TEXT, "
    "llm_model_used TEXT, "
    "timestamp TIMESTAMP NOT NULL, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
};

// Columns that older files lack, in the order they are added.
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"windows_username", "TEXT"},
    {"stt_prompt", "TEXT"},
    {"post_treatment_prompt", "TEXT"},
    {"post_treatment_result", "TEXT"},
    {"expected_transcription", "TEXT"},
    {"sync_id", "TEXT"},
    {"sync_status", "TEXT"},
    {"sync_expires_at", "TEXT"},
    {"sync_source_device_id", "TEXT"},
    {"sync_has_audio", "INTEGER"},
    {"primary_stt_text", "TEXT"},
    {"secondary_stt_text", "TEXT"},
    {"profile_id", "INTEGER"},
    {"transcription_latency_seconds", "REAL"},
    {"duration_seconds", "REAL"},
    {"report_markdown", "TEXT"},
    {"report_plain_text", "TEXT"},
    {"report_html", "TEXT"},
    {"artifact_type", "TEXT"},
    {"report_type", "TEXT"},
};

std::string os_error(int err) {
  return std::strerror(err);
}

// Creates an empty file owner-only, unless something exists there: SQLite
// then keeps its mode, and gives the same to its journals.
void precreate_private(const std::string& path) {
  // O_EXCL makes this do nothing when the file exists, and O_NOFOLLOW refuses a symlink there. The
  // result is ignored, because the open that follows reports real failures.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// Failures are ignored; the second name is SQLite's rollback journal beside the file.
void remove_with_journal(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
}

// Copies the legacy database to `path` through a temporary file moved into
// place only when complete, so a failed copy leaves no history.db behind.
Result<void> copy_legacy_db(const std::string& legacy, const std::string& path) {
  if (auto r = ensure_parent_dir(path); !r) return r;
  // A name unique to this process and call, kept in the same directory so the final rename stays
  // on one filesystem.
  std::string temp = fmt::format("{}.legacy-{}-{}", path, ::getpid(), uuid_v4().substr(0, 8));
  // Created empty with mode 0600, so the copied database keeps owner-only access.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(os_error(errno));
  ::close(fd);

  auto copied = [&]() -> Result<void> {
    auto src = Connection::open(sqlite_file_name(legacy), SQLITE_OPEN_READONLY);
    if (!src) return std::move(src).take_error();
    auto dst = Connection::open(sqlite_file_name(temp), SQLITE_OPEN_READWRITE);
    if (!dst) return std::move(dst).take_error();
    // The backup API copies the whole legacy database into the temporary file; a step count of -1
    // copies every page in one call.
    sqlite3_backup* backup = sqlite3_backup_init(dst->handle(), "main", src->handle(), "main");
    if (backup == nullptr) return Err(dst->error_text());
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    // Any code other than SQLITE_DONE, such as busy or a full disk, fails the copy and removes the
    // temporary file.
    if (rc != SQLITE_DONE) return Err(dst->error_text());
    return Ok();
  }();
  if (!copied) {
    remove_with_journal(temp);
    return copied;
  }
  ::unlink((temp + "-journal").c_str());
  // Never replace a database that appeared meanwhile.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // errno is saved at once, because the calls below can change it.
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // File systems without the no-replace rename: a hard link refuses too.
      if (::link(temp.c_str(), path.c_str()) != 0)
        err = errno;
      else
        err = 0;
    }
    ::unlink(temp.c_str());
    // EEXIST means a database took the place meanwhile; that one is kept and opened, and the copy
    // is simply dropped.
    if (err != 0 && err != EEXIST) return Err(os_error(err));
  }
  return Ok();
}

Result<void> run_migrations(Connection& db) {
  // Read once; each added column is tested against this set.
  auto columns = history_table_columns(db, "Transcriptions");
  if (!columns) return std::move(columns).take_error();
  for (const auto& [name, type] : kAddedColumns) {
    if (columns->count(name) != 0) continue;
    if (auto r = db.execute(fmt::format("ALTER TABLE Transcriptions ADD COLUMN {} {}", name, type));
        !r) {
      return r;
    }
    // A freshly added duration_seconds is filled from the linked recording, for rows that have
    // one.
    if (std::string_view(name) == "duration_seconds") {
      auto r = db.execute(
          "UPDATE Transcriptions SET duration_seconds = (SELECT AudioRecordings.duration_seconds "
          "FROM AudioRecordings WHERE AudioRecordings.id = Transcriptions.audio_recording_id) "
          "WHERE duration_seconds IS NULL AND audio_recording_id IS NOT NULL");
      if (!r) return r;
    }
  }
  auto events = history_table_columns(db, "PostProcessingEvents");
  if (!events) return std::move(events).take_error();
  // Skipped when no columns are listed for the table.
  if (!events->empty() && events->count("profile_id") == 0) {
    if (auto r = db.execute("ALTER TABLE PostProcessingEvents ADD COLUMN profile_id INTEGER"); !r) {
      return r;
    }
  }
  return Ok();
}

// Creates the unique sync-id index. When it is missing, duplicate ids left by
// older files would make it fail for ever: the newest row keeps its id, the
// others lose it and count as local again.
Result<void> ensure_sync_id_index(Connection& db) {
  auto present =
      db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1",
                   {std::string(kSyncIdIndex)});
  if (!present) return std::move(present).take_error();
  // When the index already exists, the cleanup and the transaction are skipped entirely.
  if (present->value_or(0) > 0) return Ok();
  // The transaction makes the cleanup and the index creation succeed or fail together.
  if (auto r = db.execute("BEGIN IMMEDIATE"); !r) return r;
  auto work = [&]() -> Result<void> {
    // Rows 4, 9 and 12 share sync id X: rows 4 and 9 get NULL and the status 'local', while row 12
    // keeps X.
    auto r = db.execute(
        "UPDATE Transcriptions SET sync_id = NULL, sync_status = 'local' "
        "WHERE sync_id IS NOT NULL AND id < (SELECT MAX(t2.id) FROM Transcriptions t2 "
        "WHERE t2.sync_id = Transcriptions.sync_id)");
    if (!r) return r;
    return db.execute(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_transcriptions_sync_id ON Transcriptions(sync_id)");
  }();
  if (!work) {
    (void)db.execute("ROLLBACK");
    return work;
  }
  return db.execute("COMMIT");
}

// The one writer of this process, the writers waiting served in the order
// they came: a writer that writes in many short turns (the cloud pull) lets
// each one waiting meanwhile go before its next turn.
struct WriteGate {
  std::mutex mutex;
  std::condition_variable turn;
  // The ticket the next arriving writer draws.
  std::uint64_t next_ticket = 0;
  // The ticket allowed to write now; release moves it to the next one.
  std::uint64_t serving = 0;
};

// A function-local static: a single gate for the process, built on first use.
WriteGate& write_gate() {
  static WriteGate gate;
  return gate;
}

Result<void> in_write_transaction(Connection& db,
                                  const std::function<Result<void>(Connection&)>& work) {
  // IMMEDIATE takes SQLite's write lock at the start, so a writer in another process is met here,
  // under the busy timeout, rather than at commit.
  if (auto r = db.execute("BEGIN IMMEDIATE"); !r) return r;
  Result<void> done = work(db);
  // The commit runs only when the work succeeded.
  if (done) done = db.execute("COMMIT");
  // A failed commit leaves the transaction open: it is rolled back too.
  if (!done) (void)db.execute("ROLLBACK");
  return done;
}

}  // namespace

HistoryWriteLock HistoryWriteLock::acquire() {
  WriteGate& gate = write_gate();
  std::unique_lock<std::mutex> lock(gate.mutex);
  // Tickets are drawn in arrival order: with tickets 0, 1 and 2 out, the holder of 1 waits until
  // serving reaches 1.
  const std::uint64_t ticket = gate.next_ticket++;
  // Every release wakes all waiters; only the one holding the matching ticket goes on.
  gate.turn.wait(lock, [&] { return gate.serving == ticket; });
  HistoryWriteLock held;
  held.held_ = true;
  return held;
}

// The source is left not held, so only one object ever releases the turn.
HistoryWriteLock::HistoryWriteLock(HistoryWriteLock&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

HistoryWriteLock& HistoryWriteLock::operator=(HistoryWriteLock&& other) noexcept {
  if (this != &other) {
    // Any turn this lock held is released before it takes over the other's.
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

HistoryWriteLock::~HistoryWriteLock() {
  release();
}

void HistoryWriteLock::release() {
  // held_ makes a second release do nothing, so the destructor after an explicit release cannot
  // skip anyone's turn.
  if (!held_) return;
  held_ = false;
  WriteGate& gate = write_gate();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    ++gate.serving;
  }
  // Every waiter is woken so that the holder of the next ticket can see its turn.
  gate.turn.notify_all();
}

Result<void> write_history(const storage::HistoryFiles& files,
                           const std::function<Result<void>(Connection&)>& work,
                           const std::function<void()>& after_commit) {
  // The lock is taken before the open, so the schema and migration writes done while opening also
  // fall inside this writer's turn.
  auto lock = HistoryWriteLock::acquire();
  auto db = open_history_db(files);
  if (!db) return std::move(db).take_error();
  if (auto r = in_write_transaction(*db, work); !r) return r;
  // Runs only after a successful COMMIT; it returns nothing, so it cannot fail the call.
  if (after_commit) after_commit();
  return Ok();
}

Result<void> write_history_on(Connection& db,
                              const std::function<Result<void>(Connection&)>& work) {
  // For a connection the caller already holds and keeps owning; only the gate and the transaction
  // are added.
  auto lock = HistoryWriteLock::acquire();
  return in_write_transaction(db, work);
}

bool history_disabled() {
  return env_flag("QUILLOVOX_HISTORY_DISABLE");
}

std::string sqlite_file_name(const std::string& path) {
  // A name starting with "file:" could be read by SQLite as a URI; the "./" prefix keeps it a
  // plain relative path.
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

Result<void> ensure_parent_dir(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent to create.
  if (parent.empty()) return Ok();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Err(ec.message());
  return Ok();
}

Result<std::set<std::string>> history_table_columns(Connection& db, const std::string& table) {
  // PRAGMA arguments cannot be bound; the table-valued form takes a value.
  auto names = db.query_texts("SELECT name FROM pragma_table_info(?1)", {table});
  if (!names) return std::move(names).take_error();
  return std::set<std::string>(names->begin(), names->end());
}

Result<Connection> open_history_db_at(const std::string& path,
                                      const std::optional<std::string>& legacy_db_path) {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing, so no legacy copy is made over it.
  bool exists = fs::exists(fs::symlink_status(path, ec));
  if (!exists) {
    // The legacy file is copied only when the database is missing and the legacy path is a regular
    // file; errors in the check read as false.
    if (legacy_db_path && fs::is_regular_file(*legacy_db_path, ec)) {
      if (auto r = copy_legacy_db(*legacy_db_path, path); !r) return std::move(r).take_error();
    }
  }
  if (auto r = ensure_parent_dir(path); !r) return std::move(r).take_error();
  // Ensures a file created here starts owner-only before SQLite opens it.
  precreate_private(path);

  auto opened = Connection::open(sqlite_file_name(path), kOpenFlags);
  if (!opened) return opened;
  Connection db = std::move(*opened);
  // Extended result codes make the error texts more specific.
  sqlite3_extended_result_codes(db.handle(), 1);
  // Waits for a lock held by another connection for up to kBusyTimeoutMs before reporting busy.
  if (sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs) != SQLITE_OK) return Err(db.error_text());
  // The setting holds for each connection, and the ON DELETE SET NULL link from transcriptions to
  // recordings depends on it.
  if (auto r = db.execute("PRAGMA foreign_keys = ON"); !r) return std::move(r).take_error();
  for (const char* sql : kSchema) {
    if (auto r = db.execute(sql); !r) return std::move(r).take_error();
  }
  // Columns are migrated before the sync-id index, which needs the sync_id column to exist.
  if (auto r = run_migrations(db); !r) return std::move(r).take_error();
  if (auto r = ensure_sync_id_index(db); !r) return std::move(r).take_error();
  // The listing reads the newest rows first; without this index every call
  // sorts the whole table.
  if (auto r = db.execute(
          "CREATE INDEX IF NOT EXISTS idx_transcriptions_timestamp ON Transcriptions(timestamp)");
      !r) {
    return std::move(r).take_error();
  }
  return db;
}

Result<Connection> open_history_db(const storage::HistoryFiles& files) {
  // Opens the configured database path, with its legacy path as the copy source.
  return open_history_db_at(files.db_path, files.legacy_db_path);
}

}  // namespace qv::history
