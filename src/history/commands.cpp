/*
 * Implements the history and sync commands of the command table and the database work behind them.
 * Deletion, purge and the purge preview use write_history or open_history_db. Files are removed
 * only through write_history's after-commit callback, so a rolled-back transaction leaves every
 * file in place. Handlers parse their arguments first and answer null for an unconfirmed request.
 * With history disabled they skip the database but still emit the update event. Each sync command
 * runs its operation on a client copied from the application state.
 */
#include "history/commands.h"

#include <sys/stat.h>

#include <set>

#include "backend/commands.h"
#include "core/process.h"
#include "core/text.h"
#include "history/database.h"
#include "history/query.h"
#include "history/settings.h"
#include "history/sync.h"
#include "history/writes.h"
#include "storage/storage_paths.h"

namespace qv::history {

namespace {

// One bind value per id, in the same order as the placeholders built from the id count.
std::vector<SqlValue> bound_ids(const std::vector<std::int64_t>& ids) {
  return std::vector<SqlValue>(ids.begin(), ids.end());
}

// Drops repeats and keeps first appearances: {3, 1, 3, 2} gives {3, 1, 2}, so each id is bound
// once.
template <class T>
std::vector<T> unique_in_order(const std::vector<T>& values) {
  std::vector<T> out;
  std::set<T> seen;
  for (const auto& v : values) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

// Matches recordings that no transcription references. It is added to both the listing and the
// deletion, so a recording still used by a row outside the deleted ids keeps its row and its file.
constexpr const char* kUnusedRecording =
    "id NOT IN (SELECT DISTINCT audio_recording_id FROM Transcriptions "
    "WHERE audio_recording_id IS NOT NULL)";

// Answer of commands that succeed with nothing to return: JSON null.
commands::Answer null_answer() {
  return ordered_json(nullptr);
}

}  // namespace

Result<void> delete_history_records(const storage::HistoryFiles& history,
                                    const std::vector<std::int64_t>& requested) {
  // files is filled inside the transaction and read by the after-commit callback; both lambdas
  // capture it by reference.
  std::vector<std::int64_t> ids = unique_in_order(requested);
  std::vector<std::string> files;
  // One transaction; the files of the recordings it frees go once committed.
  return write_history(
      history,
      [&](Connection& db) -> Result<void> {
        const std::string in = sql_placeholders(ids.size());
        const std::string used_sql =
            "SELECT DISTINCT audio_recording_id FROM Transcriptions WHERE id IN (" + in +
            ") AND audio_recording_id IS NOT NULL";
        // The linked recordings are read before the transcriptions go, since their link is lost
        // once the rows are deleted.
        auto used = db.query_ints(used_sql, bound_ids(ids));
        if (!used) return std::move(used).take_error();
        if (auto r =
                db.execute("DELETE FROM Transcriptions WHERE id IN (" + in + ")", bound_ids(ids));
            !r) {
          return r;
        }
        std::vector<std::int64_t> recordings = unique_in_order(*used);
        if (recordings.empty()) return Ok();

        std::string rec_in = sql_placeholders(recordings.size());
        // Only recordings left unused after the delete are listed. Example: recording 7 is used by
        // rows 1 and 2; deleting row 1 alone keeps recording 7 and its file.
        auto paths = db.query_texts("SELECT file_path FROM AudioRecordings WHERE id IN (" + rec_in +
                                        ") AND " + kUnusedRecording,
                                    bound_ids(recordings));
        if (!paths) return std::move(paths).take_error();
        for (const auto& p : *paths) {
          // Blank paths are skipped and the rest are trimmed before they join the files to remove.
          if (auto t = trimmed_non_empty(p)) files.push_back(*t);
        }
        return db.execute(
            "DELETE FROM AudioRecordings WHERE id IN (" + rec_in + ") AND " + kUnusedRecording,
            bound_ids(recordings));
      },
      [&] { remove_recording_files(history, files); });
}

Result<HistoryPurgePreview> history_purge_preview(const storage::HistoryFiles& files) {
  HistoryPurgePreview preview;
  // With history disabled the preview is all zeros with no paths, and the database is not opened.
  if (history_disabled()) return preview;
  auto db = open_history_db(files);
  if (!db) return std::move(db).take_error();
  auto count = [&](const char* sql) -> std::int64_t {
    auto n = db->query_int(sql);
    // A failed or NULL count reads as 0, so the counts never fail the preview; the path listing
    // below does return its error.
    return n && *n ? **n : 0;
  };
  preview.transcription_count = count("SELECT COUNT(*) FROM Transcriptions");
  preview.audio_count = count("SELECT COUNT(*) FROM AudioRecordings");
  auto paths = db->query_texts("SELECT file_path FROM AudioRecordings");
  if (!paths) return std::move(paths).take_error();
  for (auto& p : *paths) {
    // Paths outside the recordings folder are left out of the preview list.
    if (storage::is_inside_recordings_dir(files.recordings_dir, p))
      preview.audio_paths.push_back(std::move(p));
  }
  return preview;
}

Result<void> purge_all_history(const storage::HistoryFiles& files) {
  std::vector<std::string> paths;
  return write_history(
      files,
      [&](Connection& db) -> Result<void> {
        // The paths are read in the same transaction as the deletes, so the list matches the rows
        // removed.
        auto listed = db.query_texts("SELECT file_path FROM AudioRecordings");
        if (!listed) return std::move(listed).take_error();
        paths = std::move(*listed);
        // All three deletes share one transaction; any failure rolls back every one of them.
        for (const char* sql : {"DELETE FROM Transcriptions", "DELETE FROM AudioRecordings",
                                "DELETE FROM PostProcessingEvents"}) {
          if (auto r = db.execute(sql); !r) return r;
        }
        return Ok();
      },
      [&] { remove_recording_files(files, paths); });
}

Result<bool> audio_path_in_history(const storage::HistoryFiles& files, const std::string& path) {
  // Only absolute paths pass, so the path given to the opener never starts with a dash.
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  // The path must name an existing regular file (stat follows symlinks) before the database is
  // consulted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto db = open_history_db(files);
  if (!db) return std::move(db).take_error();
  // The path must exactly match a recording that at least one transcription references; an
  // unreferenced recording row does not count.
  auto found = db->query_int(
      "SELECT COUNT(*) FROM Transcriptions T JOIN AudioRecordings AR "
      "ON T.audio_recording_id = AR.id WHERE AR.file_path = ?1",
      {path});
  if (!found) return std::move(found).take_error();
  // A NULL count reads as 0, which gives false.
  return found->value_or(0) > 0;
}

void register_history_commands(commands::CommandTable& table) {
  using commands::Answer;
  using commands::Args;
  using commands::Context;
  using enum commands::Mode;

  table.add("history_list", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto filters = args.optional<HistoryFilters>("filters");
    if (!filters) return std::move(filters).take_error();
    auto store = ctx.app.store();
    const settings::Store* s = store ? store->get() : nullptr;
    // The list is empty only when both local history and sync are off; either one enabled lets the
    // query run.
    if (!read_history_settings(s).enabled && !read_sync_settings(s).enabled) {
      return ordered_json::array();
    }
    // Missing filters become a default HistoryFilters.
    auto rows = query_history(ctx.app.history_files(), filters->value_or(HistoryFilters{}));
    if (!rows) return std::move(rows).take_error();
    ordered_json out = ordered_json::array();
    for (const auto& row : *rows) out.push_back(jr::to_ordered_json(row));
    return out;
  });

  table.add("history_open_audio", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto path = args.required<std::string>("path");
    if (!path) return std::move(path).take_error();
    // A blank path is refused before the filesystem or the database is touched.
    if (trim_view(*path).empty()) return Err("audio path empty");
    auto known = audio_path_in_history(ctx.app.history_files(), *path);
    if (!known) return std::move(known).take_error();
    if (!*known) return Err("audio path not in history");
    // The opener runs detached and is not waited for, so its outcome never reaches the answer.
    if (auto r = spawn_detached({"xdg-open", *path}); !r) return std::move(r).take_error();
    return null_answer();
  });

  table.add("history_delete_records", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto ids = args.required<std::vector<std::int64_t>>("ids");
    if (!ids) return std::move(ids).take_error();
    auto confirmed = args.required<bool>("confirmed");
    if (!confirmed) return std::move(confirmed).take_error();
    // An unconfirmed or empty request changes nothing and emits no event.
    if (!*confirmed || ids->empty()) return null_answer();
    // With history disabled nothing is deleted, yet the update event is still emitted.
    if (!history_disabled()) {
      if (auto r = delete_history_records(ctx.app.history_files(), *ids); !r)
        return std::move(r).take_error();
    }
    emit_history_updated(ctx.app, "delete");
    return null_answer();
  });

  table.add("history_purge_preview", Sync, [](Context& ctx, const Args&) -> Answer {
    auto preview = history_purge_preview(ctx.app.history_files());
    if (!preview) return std::move(preview).take_error();
    // Serialised through the preview's visit: two counts and the list of paths.
    return jr::to_ordered_json(*preview);
  });

  table.add("purge_history", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto confirmed = args.required<bool>("confirmed");
    if (!confirmed) return std::move(confirmed).take_error();
    // Unconfirmed purges do nothing and emit no event.
    if (!*confirmed) return null_answer();
    if (!history_disabled()) {
      if (auto r = purge_all_history(ctx.app.history_files()); !r) return std::move(r).take_error();
    }
    emit_history_updated(ctx.app, "purge");
    return null_answer();
  });

  // Every sync command works on a copy of the application's client; sync
  // is never answered by the mock service.
  auto with_client = [](Context& ctx, const auto& operation) -> Answer {
    // Fails while the application state has not been set.
    auto state = ctx.app.state();
    if (!state) return Err("application state not ready");
    auto client = backend::copy_backend_client(*state);
    if (!client) return std::move(client).take_error();
    return operation(*client);
  };

  table.add("sync_pull", Async, [with_client](Context& ctx, const Args&) -> Answer {
    return with_client(ctx, [&](const backend::BackendClient& client) -> Answer {
      // Answers with the count that sync_pull returns.
      auto count = sync_pull(client, ctx.app);
      if (!count) return std::move(count).take_error();
      return ordered_json(*count);
    });
  });
  table.add("sync_list_devices", Async, [with_client](Context& ctx, const Args&) -> Answer {
    return with_client(ctx, [&](const backend::BackendClient& client) -> Answer {
      auto devices = sync_list_devices(client);
      if (!devices) return std::move(devices).take_error();
      ordered_json out = ordered_json::array();
      for (const auto& d : *devices) out.push_back(jr::to_ordered_json(d));
      return out;
    });
  });
  table.add("sync_delete_cloud_item", Async,
            [with_client](Context& ctx, const Args& args) -> Answer {
              // The item id is parsed before the client is copied, so a bad argument fails without
              // reading the application state.
              auto item_id = args.required<std::string>("itemId");
              if (!item_id) return std::move(item_id).take_error();
              return with_client(ctx, [&](const backend::BackendClient& client) -> Answer {
                if (auto r = sync_delete_cloud_item(client, *item_id, ctx.app); !r) {
                  return std::move(r).take_error();
                }
                return ordered_json(nullptr);
              });
            });
  table.add("sync_purge_all", Async, [with_client](Context& ctx, const Args&) -> Answer {
    return with_client(ctx, [&](const backend::BackendClient& client) -> Answer {
      // Answers with sync_purge_all's result serialised to JSON.
      auto result = sync_purge_all(client, ctx.app);
      if (!result) return std::move(result).take_error();
      return jr::to_ordered_json(*result);
    });
  });
}

}  // namespace qv::history
