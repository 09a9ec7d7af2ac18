// Writing the history: a finished transcription becomes rows, a kept
// recording becomes a file in the recordings folder, a push outcome is noted
// on its row, and the retention period removes what it no longer covers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "history/settings.h"
#include "history/timestamps.h"
#include "state/app.h"
#include "storage/storage_paths.h"

namespace qv::history {

// What a caller hands to the insert: one value per written column.
struct HistoryEntry {
  std::optional<std::int64_t> profile_id;
  std::optional<double> transcription_latency_seconds;
  std::optional<std::string> audio_path;
  std::optional<std::string> transcribed_text;
  std::optional<std::string> report_markdown;
  std::optional<std::string> report_plain_text;
  std::optional<std::string> report_html;
  std::optional<std::string> artifact_type;
  std::optional<std::string> report_type;
  std::optional<std::string> expected_transcription;
  std::optional<std::string> primary_stt_text;
  std::optional<std::string> secondary_stt_text;
  std::optional<std::string> stt_model_used;
  std::optional<std::string> windows_username;
  std::optional<std::string> sync_id;
  std::optional<std::string> sync_status;
  std::optional<std::string> sync_expires_at;
  std::optional<std::string> sync_source_device_id;
  std::optional<bool> sync_has_audio;
  double duration_seconds = 0;
  UtcInstant timestamp_start;
  UtcInstant timestamp;
};

// The stop minus the duration, in whole milliseconds (a negative or
// non-numeric duration counts as 0).
UtcInstant recording_start_time(UtcInstant stop, double duration_seconds);

// The functions below work on the history of `files`.

// Keeps a recording as "recording-<stop ms>.<ext>" in the recordings folder
// (created owner-only). The file is created owner-only and never replaces
// another: on a clash the name becomes "recording-<ms>-<n>.<ext>". None when
// the history is disabled.
Result<std::optional<std::string>> save_recording_file(const storage::HistoryFiles& files,
                                                       std::span<const std::uint8_t> bytes,
                                                       const std::string& extension,
                                                       UtcInstant stop);

// Inserts the entry; returns the new row id, 0 when the history is disabled.
Result<std::int64_t> insert_history_entry(const storage::HistoryFiles& files,
                                          const HistoryEntry& entry);

// The instant before which rows expire, in seconds since the epoch; none
// when nothing expires (no period, or a cutoff before 1970).
std::optional<std::int64_t> retention_cutoff(std::int64_t now_seconds,
                                             std::optional<std::uint32_t> retention_days);
// Runs the retention purge when the history is enabled and has a period;
// a failure is logged.
void apply_history_retention(const storage::HistoryFiles& files, const HistorySettings& settings);
// Deletes rows older than `cutoff`, then the recordings no row refers to.
Result<void> purge_history_before(const storage::HistoryFiles& files, UtcInstant cutoff);
// Deletes the files that lie inside the recordings folder; failures are
// logged, files elsewhere are left alone.
void remove_recording_files(const storage::HistoryFiles& files,
                            const std::vector<std::string>& paths);

// Notes a push outcome on a row: the status always, the other values only
// when given.
Result<void> update_sync_fields(const storage::HistoryFiles& files, std::int64_t row_id,
                                const std::string& status,
                                const std::optional<std::string>& sync_id,
                                const std::optional<std::string>& expires_at,
                                const std::optional<std::string>& source_device_id,
                                std::optional<bool> has_audio);

// Tells every window to reload its history: `history_updated` {"source": …}.
void emit_history_updated(state::App& app, const std::string& source);

}  // namespace qv::history
