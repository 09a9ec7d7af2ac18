// Listing the history: filters, newest first, one page at a time, each row
// with its time shown in the local time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "history/sqlite.h"
#include "storage/storage_paths.h"

namespace qv::history {

// Every filter is optional; `build_history_where` skips filters that are absent, and text that
// `trimmed` yields nothing for is skipped too.
struct HistoryFilters {
  // `visit` hands each member to `v.field` under the key given with it, so a renamed key changes
  // what the visitor reads or writes.
  static constexpr const char* kName = "HistoryFilters";
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> username_contains;
  std::optional<std::string> text_contains;
  // "this", "other" or "device", in any case; other values add no device clause.
  std::optional<std::string> device_scope;
  std::optional<std::string> device_id;
  std::optional<std::string> local_device_id;
  // The page size is clamped to 1..1000 and defaults to 200.
  std::optional<std::int64_t> limit;
  // A negative or absent offset counts as 0.
  std::optional<std::int64_t> offset;
  template <class V>
  void visit(V& v) {
    v.field("start_date", start_date);
    v.field("end_date", end_date);
    v.field("username_contains", username_contains);
    v.field("text_contains", text_contains);
    v.field("device_scope", device_scope);
    v.field("device_id", device_id);
    v.field("local_device_id", local_device_id);
    v.field("limit", limit);
    v.field("offset", offset);
  }
};

// One listed row, filled from the query's columns in order.
struct HistoryRecord {
  static constexpr const char* kName = "HistoryRecord";
  std::int64_t id = 0;
  // Local time when the stored value can be read as an instant; otherwise the raw value, or "-"
  // for null.
  std::string timestamp;
  // Null when no recording is linked.
  std::optional<std::string> audio_path;
  // From `query_history` always present: 0 when neither duration is known.
  std::optional<double> duration_seconds;
  std::optional<std::int64_t> profile_id;
  std::optional<double> transcription_latency_seconds;
  std::optional<std::string> transcribed_text;
  std::optional<std::string> report_markdown;
  std::optional<std::string> report_plain_text;
  std::optional<std::string> report_html;
  std::optional<std::string> artifact_type;
  std::optional<std::string> report_type;
  std::optional<std::string> expected_transcription;
  std::optional<std::string> stt_model_used;
  std::optional<std::string> windows_username;
  std::optional<std::string> primary_stt_text;
  std::optional<std::string> secondary_stt_text;
  std::optional<std::string> sync_id;
  std::optional<std::string> sync_status;
  std::optional<std::string> sync_expires_at;
  std::optional<std::string> sync_source_device_id;
  // Any non-zero stored integer is true; absent when the column is null.
  std::optional<bool> sync_has_audio;
  template <class V>
  void visit(V& v) {
    v.field("id", id);
    v.field("timestamp", timestamp);
    v.field("audio_path", audio_path);
    v.field("duration_seconds", duration_seconds);
    v.field("profile_id", profile_id);
    v.field("transcription_latency_seconds", transcription_latency_seconds);
    v.field("transcribed_text", transcribed_text);
    v.field("report_markdown", report_markdown);
    v.field("report_plain_text", report_plain_text);
    v.field("report_html", report_html);
    v.field("artifact_type", artifact_type);
    v.field("report_type", report_type);
    v.field("expected_transcription", expected_transcription);
    v.field("stt_model_used", stt_model_used);
    v.field("windows_username", windows_username);
    v.field("primary_stt_text", primary_stt_text);
    v.field("secondary_stt_text", secondary_stt_text);
    v.field("sync_id", sync_id);
    v.field("sync_status", sync_status);
    v.field("sync_expires_at", sync_expires_at);
    v.field("sync_source_device_id", sync_source_device_id);
    v.field("sync_has_audio", sync_has_audio);
  }
};

// The WHERE clauses of the filters, in order, and their bound values.
struct HistoryWhere {
  std::vector<std::string> clauses;
  // The values in the order their "?" marks appear once the clauses are joined with AND.
  std::vector<SqlValue> params;
};
HistoryWhere build_history_where(const HistoryFilters& filters);
// Page size 1..1000 (200 when absent) and offset (0 when absent or negative).
std::int64_t history_limit(const HistoryFilters& filters);
std::int64_t history_offset(const HistoryFilters& filters);

// One page, newest first; each call opens its own connection.
Result<std::vector<HistoryRecord>> query_history(const storage::HistoryFiles& files,
                                                 const HistoryFilters& filters);

// "?" repeated n times, joined by ",".
std::string sql_placeholders(std::size_t n);

// How a stored `timestamp` value is shown, by its storage class.
std::string display_stored_timestamp(const SqlValue& value);

}  // namespace qv::history
