/*
 * Lists history rows. `build_history_where` turns the filters into WHERE clauses with text
 * parameters. `query_history` joins those clauses onto `kSelect`, binds the page size and offset
 * last and collects rows through `read_record`. `display_stored_timestamp` renders the timestamp
 * column whatever its storage class. A row with an unexpected column type is skipped rather than
 * failing the listing.
 */
#include "history/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "history/database.h"
#include "history/timestamps.h"

namespace qv::history {

namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return trimmed_non_empty(*v);
}

std::string utc_text(UtcInstant t) {
  return format_utc_timestamp(t);
}

std::string local_text(std::int64_t seconds) {
  // The result is dereferenced without a check; both callers pass seconds that already passed
  // `representable_seconds`.
  return *format_local_timestamp(UtcInstant{seconds, 0});
}

// `read_record` reads these columns by position 0 to 21, so the list and the reader must change
// together. The LEFT JOIN keeps transcriptions that have no recording, with a null file path. The
// duration is the recording's when it is non-zero, else the transcription's, else 0.
constexpr const char* kSelect =
    "SELECT T.id, T.timestamp, AR.file_path, "
    "COALESCE(NULLIF(AR.duration_seconds, 0), T.duration_seconds, 0), T.profile_id, "
    "T.transcription_latency_seconds, T.transcribed_text, T.report_markdown, T.report_plain_text, "
    "T.report_html, T.artifact_type, T.report_type, T.expected_transcription, T.stt_model_used, "
    "T.windows_username, T.primary_stt_text, T.secondary_stt_text, T.sync_id, T.sync_status, "
    "T.sync_expires_at, T.sync_source_device_id, T.sync_has_audio "
    "FROM Transcriptions T LEFT JOIN AudioRecordings AR ON T.audio_recording_id = AR.id";

// Reads one result row; none when a column has a type the record cannot hold.
class RowReader {
 public:
  // Holds a reference to the statement, so a reader is valid only inside the row callback.
  explicit RowReader(const Statement& st) : st_(st) {}
  // Turns false at the first column whose type the getter cannot take; `read_record` then drops
  // the whole row.
  bool ok = true;

  std::optional<std::string> text(int col) {
    switch (st_.column_type(col)) {
      case ColumnType::Null:
        return std::nullopt;
      case ColumnType::Text:
        // Only Null and Text are accepted; integers, reals and blobs in a text field fail the row.
        return utf8_lossy(st_.column_text(col));
      default:
        ok = false;
        return std::nullopt;
    }
  }
  std::optional<std::int64_t> integer(int col) {
    switch (st_.column_type(col)) {
      case ColumnType::Null:
        return std::nullopt;
      case ColumnType::Integer:
        return st_.column_int(col);
      default:
        ok = false;
        return std::nullopt;
    }
  }
  std::optional<double> real(int col) {
    switch (st_.column_type(col)) {
      case ColumnType::Null:
        return std::nullopt;
      case ColumnType::Integer:
        // An integer is widened, so 3 becomes 3.0.
        return static_cast<double>(st_.column_int(col));
      case ColumnType::Real:
        return st_.column_double(col);
      default:
        ok = false;
        return std::nullopt;
    }
  }
  // Never fails: a blob, like a null, becomes null.
  SqlValue value(int col) {
    switch (st_.column_type(col)) {
      case ColumnType::Integer:
        return st_.column_int(col);
      case ColumnType::Real:
        return st_.column_double(col);
      case ColumnType::Text:
        return st_.column_text(col);
      default:
        return nullptr;
    }
  }

 private:
  const Statement& st_;
};

std::optional<HistoryRecord> read_record(const Statement& st) {
  RowReader r(st);
  HistoryRecord rec;
  auto id = r.integer(0);
  // A null or non-integer id drops the row before any other column is read.
  if (!id) return std::nullopt;
  rec.id = *id;
  // Goes through `value` so that text, integer and real timestamps can all be shown.
  rec.timestamp = display_stored_timestamp(r.value(1));
  rec.audio_path = r.text(2);
  rec.duration_seconds = r.real(3);
  rec.profile_id = r.integer(4);
  rec.transcription_latency_seconds = r.real(5);
  rec.transcribed_text = r.text(6);
  rec.report_markdown = r.text(7);
  rec.report_plain_text = r.text(8);
  rec.report_html = r.text(9);
  rec.artifact_type = r.text(10);
  rec.report_type = r.text(11);
  rec.expected_transcription = r.text(12);
  rec.stt_model_used = r.text(13);
  rec.windows_username = r.text(14);
  rec.primary_stt_text = r.text(15);
  rec.secondary_stt_text = r.text(16);
  rec.sync_id = r.text(17);
  rec.sync_status = r.text(18);
  rec.sync_expires_at = r.text(19);
  rec.sync_source_device_id = r.text(20);
  // 0 gives false and any other integer true; a null leaves the field absent.
  if (auto flag = r.integer(21)) rec.sync_has_audio = *flag != 0;
  if (!r.ok) return std::nullopt;
  return rec;
}

}  // namespace

// For example n=3 gives "?,?,?", and n=0 gives "".
std::string sql_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

HistoryWhere build_history_where(const HistoryFilters& f) {
  HistoryWhere w;
  // Every filter value is a text.
  auto add = [&](std::string clause, std::initializer_list<std::string> params) {
    w.clauses.push_back(std::move(clause));
    for (const auto& p : params) w.params.emplace_back(std::in_place_type<std::string>, p);
  };
  // A date that parses becomes the UTC text of the local midnight that starts it. Otherwise the
  // raw text plus " 00:00:00" is compared as text.
  if (auto start = trimmed(f.start_date)) {
    if (auto date = parse_filter_date(*start)) {
      add("T.timestamp >= ?", {utc_text(local_day_start(*date))});
    } else {
      add("T.timestamp >= ?", {*start + " 00:00:00"});
    }
  }
  if (auto end = trimmed(f.end_date)) {
    // For a parsed end day D the bound is "before the local start of D+1", which keeps all of D.
    // The fallback is inclusive up to 23:59:59 of the raw text.
    auto date = parse_filter_date(*end);
    auto next = date ? next_day(*date) : std::nullopt;
    if (next) {
      add("T.timestamp < ?", {utc_text(local_day_start(*next))});
    } else {
      add("T.timestamp <= ?", {*end + " 23:59:59"});
    }
  }
  if (auto user = trimmed(f.username_contains)) {
    add("T.windows_username LIKE ?", {"%" + *user + "%"});
  }
  if (auto text = trimmed(f.text_contains)) {
    std::string pattern = "%" + *text + "%";
    add("(T.transcribed_text LIKE ? OR T.report_plain_text LIKE ? OR T.report_markdown LIKE ?)",
        {pattern, pattern, pattern});
  }
  auto scope = trimmed(f.device_scope);
  // The scope is matched without regard to ASCII case; an absent or unknown scope adds no device
  // clause.
  std::string scope_name = scope ? to_lower_ascii(*scope) : std::string();
  auto local = trimmed(f.local_device_id);
  auto device = trimmed(f.device_id);
  if (scope_name == "this") {
    std::string id = local.value_or("");
    // The rows never synced, plus those from the local device. With no local id the "? <> ''"
    // guard leaves only the unsynced rows.
    add("(T.sync_id IS NULL OR (? <> '' AND T.sync_source_device_id = ?))", {id, id});
  } else if (scope_name == "other") {
    // Synced rows with a known source device, without the local device's rows when its id is
    // known.
    add("T.sync_id IS NOT NULL", {});
    add("T.sync_source_device_id IS NOT NULL", {});
    if (local) add("T.sync_source_device_id != ?", {*local});
  } else if (scope_name == "device" && device) {
    if (local && *local == *device) {
      add("(T.sync_source_device_id = ? OR T.sync_id IS NULL)", {*device});
    } else {
      add("T.sync_source_device_id = ?", {*device});
    }
  }
  return w;
}

std::int64_t history_limit(const HistoryFilters& f) {
  if (!f.limit) return 200;
  // For example 5000 becomes 1000 and 0 becomes 1.
  return std::clamp<std::int64_t>(*f.limit, 1, 1000);
}

std::int64_t history_offset(const HistoryFilters& f) {
  if (!f.offset || *f.offset < 0) return 0;
  return *f.offset;
}

Result<std::vector<HistoryRecord>> query_history(const storage::HistoryFiles& files,
                                                 const HistoryFilters& filters) {
  // Each call opens its own connection.
  auto db = open_history_db(files);
  if (!db) return std::move(db).take_error();
  HistoryWhere where = build_history_where(filters);
  std::string sql = kSelect;
  for (std::size_t i = 0; i < where.clauses.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += where.clauses[i];
  }
  // The limit and offset are bound after the filter values, in the order of these two trailing
  // marks.
  sql += " ORDER BY T.timestamp DESC LIMIT ? OFFSET ?";
  where.params.emplace_back(std::in_place_type<std::int64_t>, history_limit(filters));
  where.params.emplace_back(std::in_place_type<std::int64_t>, history_offset(filters));

  std::vector<HistoryRecord> out;
  auto r = db->for_each_row(sql, where.params, [&](const Statement& st) {
    // Rows that `read_record` rejects are left out, so a page can be shorter than the limit even
    // when more rows follow.
    if (auto rec = read_record(st)) out.push_back(std::move(*rec));
  });
  if (!r) return std::move(r).take_error();
  return out;
}

std::string display_stored_timestamp(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (auto instant = parse_history_timestamp(*text)) return *format_local_timestamp(instant);
    return utf8_lossy(*text);
  }
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // Ten digits or fewer are seconds; longer values are milliseconds.
    bool seconds = *i > -10000000000LL && *i < 10000000000LL;
    std::int64_t s = seconds ? *i : UtcInstant::from_ms(*i).seconds;
    // An instant that cannot be shown prints the stored digits instead.
    if (!representable_seconds(s)) return std::to_string(*i);
    return local_text(s);
  }
  if (const auto* d = std::get_if<double>(&value)) {
    // The fraction is dropped. The ±9e15 bounds keep the cast to int64 within range and exact.
    double whole = std::trunc(*d);
    if (std::isfinite(whole) && whole >= -9.0e15 && whole <= 9.0e15 &&
        representable_seconds(static_cast<std::int64_t>(whole))) {
      return local_text(static_cast<std::int64_t>(whole));
    }
    return fmt::format("{}", *d);
  }
  // A null or blob shows "-".
  return "-";
}

}  // namespace qv::history
