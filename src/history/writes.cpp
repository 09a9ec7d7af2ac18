/*
 * Writes the history to disk: recording files under owner-only directories with names that never
 * overwrite, transcription rows together with their recordings, the retention purge of old rows
 * and orphaned recordings, and updates of the sync columns. Every writer returns early when
 * history_disabled() holds, with success, no path or row id 0. Database work runs in write_history
 * callbacks; the purge passes a second callback that deletes files once the deletion is committed.
 * Failures carry strerror's text or the database's own.
 */
#include "history/writes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/log.h"
#include "core/text.h"
#include "history/database.h"
#include "storage/storage_paths.h"

namespace qv::history {

namespace fs = std::filesystem;

namespace {

// The log target for failed removals of recording files.
constexpr const char* kHistoryTarget = "app_lib::history";
// More clashes than this within one millisecond means something else is wrong.
constexpr int kMaxNameAttempts = 1000;

std::string errno_text(int err) {
  return std::strerror(err);
}

// Creates `dir` and its missing parents, each owner-only.
Result<void> create_private_dirs(const fs::path& dir) {
  // The path is built one component at a time, each made with mode 0700; EEXIST is ignored so
  // existing parents stay as they are, and the final check catches a non-directory at the path.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Err(errno_text(errno));
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Err(errno_text(ENOTDIR));
  return Ok();
}

// Attempt 1 gives "recording-<ms>.<ext>", later ones "recording-<ms>-2.<ext>" and so on; an empty
// extension adds no dot.
std::string recording_name(std::int64_t ms, int attempt, const std::string& ext) {
  std::string stem =
      attempt == 1 ? fmt::format("recording-{}", ms) : fmt::format("recording-{}-{}", ms, attempt);
  return ext.empty() ? stem : stem + "." + ext;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at the offset written so far; an
  // interrupted call is retried.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

double finite_or_zero(double v) {
  return std::isfinite(v) ? v : 0.0;
}

}  // namespace

UtcInstant recording_start_time(UtcInstant stop, double duration_seconds) {
  double ms = std::trunc(duration_seconds * 1000.0);
  // NaN and negatives count as 0; absurd lengths stop at a million years.
  constexpr double kMaxMs = 3.2e16;
  // The negated comparison also catches NaN, which compares false to everything.
  if (!(ms > 0)) ms = 0;
  if (ms > kMaxMs) ms = kMaxMs;
  return UtcInstant::from_ms(stop.to_ms() - static_cast<std::int64_t>(ms));
}

Result<std::optional<std::string>> save_recording_file(const storage::HistoryFiles& files,
                                                       std::span<const std::uint8_t> bytes,
                                                       const std::string& extension,
                                                       UtcInstant stop) {
  if (history_disabled()) return std::optional<std::string>();
  fs::path dir(files.recordings_dir);
  if (auto r = create_private_dirs(dir); !r) return std::move(r).take_error();

  // Whitespace and leading or trailing dots go: " .wav. " becomes "wav", and an all-dot extension
  // leaves none.
  std::string_view ext = trim_view(extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  while (!ext.empty() && ext.back() == '.') ext.remove_suffix(1);

  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    std::string path = (dir / recording_name(stop.to_ms(), attempt, std::string(ext))).string();
    // O_EXCL makes an existing name fail with EEXIST, which moves on to the next attempt;
    // O_NOFOLLOW refuses a symbolic link as the last component; the file is owner-only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Err(errno_text(errno));
    }
    auto written = write_all(fd, bytes);
    // A close failure is reported only when the write succeeded, so the first error is the one
    // kept.
    if (::close(fd) != 0 && written) written = Err(errno_text(errno));
    if (!written) {
      ::unlink(path.c_str());
      return std::move(written).take_error();
    }
    return std::optional<std::string>(path);
  }
  // Every one of the names was taken.
  return Err(errno_text(EEXIST));
}

Result<std::int64_t> insert_history_entry(const storage::HistoryFiles& files,
                                          const HistoryEntry& e) {
  if (history_disabled()) return std::int64_t{0};
  double duration = finite_or_zero(e.duration_seconds);
  std::int64_t row_id = 0;
  // The recording and its transcription in one transaction: no other writer
  // (the retention purge above all) ever sees the recording without its row.
  auto written = write_history(files, [&](Connection& db) -> Result<void> {
    // Stays NULL unless an audio path is given and its recording row is found.
    SqlValue recording_id = nullptr;
    if (e.audio_path) {
      // When the insert is ignored the existing row is kept and the update below settles its
      // length.
      auto r = db.execute(
          "INSERT OR IGNORE INTO AudioRecordings (file_path, timestamp_start, duration_seconds) "
          "VALUES (?1, ?2, ?3)",
          {*e.audio_path, format_utc_timestamp(e.timestamp_start), duration});
      if (!r) return r;
      // A later entry for the same file fills in a missing length, never
      // overwrites a valid one.
      r = db.execute(
          "UPDATE AudioRecordings SET duration_seconds = ?1 WHERE file_path = ?2 "
          "AND ?1 IS NOT NULL AND ?1 > 0 AND (duration_seconds IS NULL OR duration_seconds <= 0)",
          {duration, *e.audio_path});
      if (!r) return r;
      // Without the recording's id the transcription is still worth its row:
      // it is written unlinked rather than lost.
      auto id =
          db.query_int("SELECT id FROM AudioRecordings WHERE file_path = ?1", {*e.audio_path});
      // The query's failure or an empty answer leaves the link NULL instead of failing the entry.
      if (id && *id) recording_id = **id;
    }

    // Three states: NULL when unknown, else 1 or 0.
    SqlValue has_audio = nullptr;
    if (e.sync_has_audio) has_audio = std::int64_t{*e.sync_has_audio ? 1 : 0};
    // A missing model is stored as "unknown" and a missing sync status as "local".
    auto r = db.execute(
        "INSERT INTO Transcriptions (audio_recording_id, profile_id, duration_seconds, "
        "transcribed_text, report_markdown, report_plain_text, report_html, artifact_type, "
        "report_type, primary_stt_text, secondary_stt_text, stt_model_used, timestamp, "
        "transcription_latency_seconds, windows_username, expected_transcription, sync_id, "
        "sync_status, sync_expires_at, sync_source_device_id, sync_has_audio) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
        {recording_id,
         sql_int(e.profile_id),
         duration,
         sql_text(e.transcribed_text),
         sql_text(e.report_markdown),
         sql_text(e.report_plain_text),
         sql_text(e.report_html),
         sql_text(e.artifact_type),
         sql_text(e.report_type),
         sql_text(e.primary_stt_text),
         sql_text(e.secondary_stt_text),
         e.stt_model_used.value_or("unknown"),
         format_utc_timestamp(e.timestamp),
         sql_real(e.transcription_latency_seconds),
         sql_text(e.windows_username),
         sql_text(e.expected_transcription),
         sql_text(e.sync_id),
         e.sync_status.value_or("local"),
         sql_text(e.sync_expires_at),
         sql_text(e.sync_source_device_id),
         has_audio});
    if (!r) return r;
    // Reads the id of the Transcriptions row, the last insert on this connection.
    row_id = db.last_insert_rowid();
    return Ok();
  });
  if (!written) return std::move(written).take_error();
  return row_id;
}

std::optional<std::int64_t> retention_cutoff(std::int64_t now_seconds,
                                             std::optional<std::uint32_t> retention_days) {
  // No retention setting means nothing is purged.
  if (!retention_days) return std::nullopt;
  // At most 2^32 days of 86400 s: far inside 64 bits, so only the lower end
  // needs a guard.
  std::int64_t span = static_cast<std::int64_t>(*retention_days) * 86400;
  // A span reaching back before the epoch gives no cutoff; 30 days is 2592000 seconds before now.
  if (now_seconds < span) return std::nullopt;
  return now_seconds - span;
}

void apply_history_retention(const storage::HistoryFiles& files, const HistorySettings& settings) {
  // A disabled setting purges nothing; a purge failure is only logged.
  if (!settings.enabled) return;
  auto cutoff = retention_cutoff(UtcInstant::now().seconds, settings.retention_days);
  if (!cutoff) return;
  if (auto r = purge_history_before(files, UtcInstant{*cutoff, 0}); !r) {
    log::warn(log::kCommandsTarget, "Failed to apply history retention: {}", r.error());
  }
}

Result<void> purge_history_before(const storage::HistoryFiles& files, UtcInstant cutoff) {
  if (history_disabled()) return Ok();
  // Rows are compared as text against the cutoff in the form their timestamps are stored in.
  std::string text = format_utc_timestamp(cutoff);
  std::vector<std::string> paths;
  // A transaction of its own: the entries of other writers are either whole
  // or not there yet, so a recording without a row is a real orphan. Its
  // file goes once the deletion is committed.
  return write_history(
      files,
      [&](Connection& db) -> Result<void> {
        if (auto r = db.execute("DELETE FROM Transcriptions WHERE timestamp < ?1", {text}); !r)
          return r;
        if (auto r = db.execute("DELETE FROM PostProcessingEvents WHERE timestamp < ?1", {text});
            !r)
          return r;
        // A recording is orphaned when no transcription points at it; NULL links are filtered out
        // because a NULL in a NOT IN list makes every comparison unknown and would match no rows.
        constexpr const char* kOrphans =
            "id NOT IN (SELECT DISTINCT audio_recording_id FROM Transcriptions "
            "WHERE audio_recording_id IS NOT NULL)";
        auto orphans =
            db.query_texts(fmt::format("SELECT file_path FROM AudioRecordings WHERE {}", kOrphans));
        if (!orphans) return std::move(orphans).take_error();
        // The paths are gathered inside the transaction, before their rows are deleted.
        paths = std::move(*orphans);
        return db.execute(fmt::format("DELETE FROM AudioRecordings WHERE {}", kOrphans));
      },
      [&] { remove_recording_files(files, paths); });
}

void remove_recording_files(const storage::HistoryFiles& files,
                            const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // Paths outside the recordings directory are skipped; a failed removal is logged and the loop
    // goes on.
    if (!storage::is_inside_recordings_dir(files.recordings_dir, path)) continue;
    if (auto r = storage::remove_recording_file(files.recordings_dir, path); !r) {
      log::warn(kHistoryTarget, "Failed to remove audio file {}: {}", path, r.error());
    }
  }
}

Result<void> update_sync_fields(const storage::HistoryFiles& files, std::int64_t row_id,
                                const std::string& status,
                                const std::optional<std::string>& sync_id,
                                const std::optional<std::string>& expires_at,
                                const std::optional<std::string>& source_device_id,
                                std::optional<bool> has_audio) {
  if (history_disabled()) return Ok();
  SqlValue audio = nullptr;
  // Same three states as at insertion: NULL keeps the stored value.
  if (has_audio) audio = std::int64_t{*has_audio ? 1 : 0};
  return write_history(files, [&](Connection& db) {
    // The status is always overwritten; each other field keeps its stored value when given none,
    // so this call cannot clear one to NULL.
    return db.execute(
        "UPDATE Transcriptions SET sync_status = ?1, sync_id = COALESCE(?2, sync_id), "
        "sync_expires_at = COALESCE(?3, sync_expires_at), "
        "sync_source_device_id = COALESCE(?4, sync_source_device_id), "
        "sync_has_audio = COALESCE(?5, sync_has_audio) WHERE id = ?6",
        {status, sql_text(sync_id), sql_text(expires_at), sql_text(source_device_id), audio,
         row_id});
  });
}

void emit_history_updated(state::App& app, const std::string& source) {
  // Sent to every listener the application has, with the caller's source as the payload's only
  // member.
  app.emit_all("history_updated", json{{"source", source}});
}

}  // namespace qv::history
