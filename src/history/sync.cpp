#include "history/sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <istream>
#include <limits>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <thread>
#include <utility>

#include "backend/client.h"
#include "core/env.h"
#include "core/json_read.h"
#include "core/json_stream.h"
#include "core/log.h"
#include "core/text.h"
#include "history/database.h"
#include "history/pulled_rows.h"
#include "history/query.h"
#include "history/settings.h"
#include "history/writes.h"
#include "settings/keys.h"
#include "settings/readers.h"

namespace qv::history {

using backend::BackendClient;
using backend::BackendResult;
namespace fs = std::filesystem;

namespace {

// Reading the service's items: a value of the wrong JSON type counts as
// absent.
const ordered_json* member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const ordered_json& object, const char* key) {
  const ordered_json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_of(const ordered_json& object, const char* key) {
  const ordered_json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> number_of(const ordered_json& object, const char* key) {
  const ordered_json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> signed_of(const ordered_json& object, const char* key) {
  const ordered_json* v = member(object, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

// The same as text_of, the text moved out of `object`.
std::optional<std::string> take_text(ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

bool not_blank(const std::optional<std::string>& v) {
  return v && !trim_view(*v).empty();
}

SqlValue sql_flag(std::optional<bool> v) {
  if (!v) return nullptr;
  return std::int64_t{*v ? 1 : 0};
}

// One sync request, its answer read as JSON; a non-2xx answer writes the
// operation's failure line first.
BackendResult<ordered_json> sync_request(
    const BackendClient& client, const char* method, std::string path,
    std::optional<std::string> body, const char* failure_op,
    std::uint64_t max_body_bytes = backend::kJsonAnswerMaxBytes) {
  backend::BackendRequest request;
  request.method = method;
  request.path = std::move(path);
  request.headers = backend::backend_headers(client);
  request.max_body_bytes = max_body_bytes;
  if (body) request.body = backend::JsonBody{std::move(*body)};
  auto sent = backend::send_backend_request(client, std::move(request));
  if (!sent) return sent.error();
  return backend::read_json_answer(*sent, failure_op);
}

// The list answers must be arrays; anything else is as unusable as a body
// that does not parse.
backend::BackendError not_a_list(const ordered_json& answer) {
  return backend::backend_request_error(jr::invalid_type(json(answer), "a sequence"));
}

BackendResult<ordered_json> sync_list_request(const BackendClient& client, std::string path,
                                              const char* failure_op) {
  auto answer = sync_request(client, "GET", std::move(path), std::nullopt, failure_op);
  if (answer && !answer->is_array()) return not_a_list(*answer);
  return answer;
}

// The body of the pull's list between the transfer, on a thread of its own,
// and the parser: pieces are queued as they arrive and read as one stream.
// The queue has no bound, so the transfer never waits for the reader and
// keeps its own pace and deadline; at worst it holds the whole body, as a
// collected answer would.
class BodyStream : public std::streambuf {
 public:
  void put(std::string_view piece) {
    if (piece.empty()) return;
    // Copied outside the lock: the reader must not wait on every copy, or
    // the parse falls behind the transfer.
    std::string copy(piece);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dropping_) return;
      pieces_.push_back(std::move(copy));
    }
    ready_.notify_one();
  }
  // The transfer has ended, whatever its outcome.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The reader is done: the rest of the body is dropped as it arrives, and
  // the transfer still ends the way it would have.
  void stop_reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropping_ = true;
    pieces_.clear();
  }

 protected:
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !pieces_.empty() || closed_; });
    if (pieces_.empty()) return traits_type::eof();
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> pieces_;
  std::string current_;
  bool closed_ = false;
  bool dropping_ = false;
};

// What the pull reads of an item; the rest of it is never built.
constexpr JsonMembers::Member kContentKeys[] = {
    {"plain_text"},   {"markdown"},       {"html"},         {"text"},
    {"primary_text"}, {"secondary_text"}, {"expected_text"}};
constexpr JsonMembers kContentMembers{kContentKeys};
constexpr JsonMembers::Member kMetadataKeys[] = {
    {"original_timestamp"}, {"original_date"}, {"timestamp"},     {"duration_seconds"},
    {"profile_id"},         {"model_used"},    {"artifact_type"}, {"report_type"}};
constexpr JsonMembers kMetadataMembers{kMetadataKeys};
constexpr JsonMembers::Member kItemKeys[] = {{"id"},
                                             {"content", &kContentMembers},
                                             {"metadata", &kMetadataMembers},
                                             {"created_at"},
                                             {"expires_at"},
                                             {"source_device_id"},
                                             {"has_audio_stored"}};
constexpr JsonMembers kPulledItemMembers{kItemKeys};

}  // namespace

std::optional<backend::BackendError> stream_sync_list(
    const BackendClient& client, std::string path,
    const std::function<void(ordered_json&&)>& on_item,
    std::function<void(ordered_json&)> prepare) {
  BodyStream body;
  backend::BackendRequest request;
  request.method = "GET";
  request.path = std::move(path);
  request.headers = backend::backend_headers(client);
  request.max_body_bytes = backend::kSyncListMaxBytes;
  request.on_body_piece = [&body](std::string_view piece) { body.put(piece); };
  std::optional<BackendResult<backend::HttpResponse>> sent;
  std::exception_ptr thrown;  // raised again here, as if the request ran on this thread
  std::thread transfer([&] {
    try {
      sent = backend::send_backend_request(client, std::move(request));
    } catch (...) {
      thrown = std::current_exception();
    }
    body.close();
  });
  // However the reading ends, an exception from `on_item` included, the
  // transfer runs out (its rest dropped) and is joined: destroying a thread
  // that still runs would end the process.
  struct JoinTransfer {
    BodyStream& body;
    std::thread& transfer;
    ~JoinTransfer() {
      body.stop_reading();
      transfer.join();
    }
  };
  std::optional<Result<std::optional<ordered_json>>> parsed;
  {
    JoinTransfer join{body, transfer};
    // Without a 2xx answer nothing reaches the stream and the parse fails at
    // its end; the answer's own fault is what counts then.
    std::istream in(&body);
    parsed.emplace(parse_json_array_items_side_by_side(
        in, on_item, json_item_workers(), JsonOptions{&kPulledItemMembers, std::move(prepare)}));
  }
  if (thrown) std::rethrow_exception(thrown);
  if (!*sent) return sent->error();
  if ((*sent)->status < 200 || (*sent)->status > 299) {
    return backend::read_json_answer(**sent, "sync_list").error();
  }
  if ((*sent)->body_error) return backend::backend_request_error(*(*sent)->body_error);
  if (!*parsed) return backend::body_decode_error(parsed->error());
  if (**parsed) return not_a_list(***parsed);
  return std::nullopt;
}

std::vector<SqlValue> pulled_item_values(ordered_json item, const std::string& sync_id,
                                         std::optional<UtcInstant> created_at) {
  ordered_json empty = ordered_json::object();
  auto object_at = [&](const char* key) -> ordered_json& {
    auto it = item.is_object() ? item.find(key) : item.end();
    return it != item.end() && it->is_object() ? *it : empty;
  };
  ordered_json& meta = object_at("metadata");
  ordered_json& content = object_at("content");

  // The first of the three keys that is present decides, even when its value
  // is not a text: then the creation time stands in.
  std::optional<UtcInstant> stamp;
  for (const char* key : {"original_timestamp", "original_date", "timestamp"}) {
    if (member(meta, key) != nullptr) {
      stamp = parse_history_timestamp(text_of(meta, key));
      break;
    }
  }
  if (!stamp) stamp = created_at;
  if (!stamp) stamp = UtcInstant::now();

  auto artifact_type = text_of(meta, "artifact_type");
  auto plain_text = take_text(content, "plain_text");
  auto transcribed = plain_text ? plain_text : take_text(content, "text");
  // A report's speech-to-text variants are not kept.
  const bool report = artifact_type == "generated_report";
  auto variant = [&](const char* key) {
    return report ? SqlValue(nullptr) : sql_text(take_text(content, key));
  };
  // Built value by value: the texts are moved, never copied, on their way.
  std::vector<SqlValue> values;
  values.reserve(17);
  values.push_back(sql_int(signed_of(meta, "profile_id")));
  values.push_back(sql_real(number_of(meta, "duration_seconds")));
  values.push_back(sql_text(std::move(transcribed)));
  values.push_back(sql_text(take_text(content, "markdown")));
  values.push_back(sql_text(std::move(plain_text)));
  values.push_back(sql_text(take_text(content, "html")));
  values.push_back(sql_text(artifact_type));
  values.push_back(sql_text(text_of(meta, "report_type")));
  values.push_back(variant("primary_text"));
  values.push_back(variant("secondary_text"));
  values.push_back(text_of(meta, "model_used").value_or("unknown"));
  values.push_back(format_utc_timestamp(*stamp));
  values.push_back(variant("expected_text"));
  values.push_back(sync_id);
  values.push_back(sql_text(text_of(item, "expires_at")));
  values.push_back(sql_text(text_of(item, "source_device_id")));
  values.push_back(sql_flag(bool_of(item, "has_audio_stored")));
  return values;
}

namespace {

// One statement for both paths, so two pulls at once never trip over the
// unique index between a look-up and an insert. A new row gets the item's
// values and no recording, latency or user; a known row takes the cloud's
// values for exactly these columns (a missing value clears its column) and
// keeps its recording, profile, latency, user name and sync id.
constexpr const char* kUpsertPulled =
    "INSERT INTO Transcriptions (audio_recording_id, profile_id, duration_seconds, "
    "transcribed_text, report_markdown, report_plain_text, report_html, artifact_type, "
    "report_type, primary_stt_text, secondary_stt_text, stt_model_used, timestamp, "
    "transcription_latency_seconds, windows_username, expected_transcription, sync_id, "
    "sync_status, sync_expires_at, sync_source_device_id, sync_has_audio) "
    "VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, NULL, ?13, ?14, "
    "'cloud', ?15, ?16, ?17) "
    "ON CONFLICT(sync_id) DO UPDATE SET transcribed_text = excluded.transcribed_text, "
    "report_markdown = excluded.report_markdown, "
    "report_plain_text = excluded.report_plain_text, report_html = excluded.report_html, "
    "artifact_type = excluded.artifact_type, report_type = excluded.report_type, "
    "primary_stt_text = excluded.primary_stt_text, "
    "secondary_stt_text = excluded.secondary_stt_text, "
    "expected_transcription = excluded.expected_transcription, "
    "stt_model_used = excluded.stt_model_used, duration_seconds = excluded.duration_seconds, "
    "timestamp = excluded.timestamp, sync_status = 'cloud', "
    "sync_expires_at = excluded.sync_expires_at, "
    "sync_source_device_id = excluded.sync_source_device_id, "
    "sync_has_audio = excluded.sync_has_audio";

// The pull's rows are written a batch at a time, each batch one short write
// of the history on one connection: another writer (a deletion, a
// dictation's row) waits for one batch at most, never for the whole list.
constexpr auto kPullBatchTime = std::chrono::milliseconds(100);
constexpr std::size_t kPullBatchRows = 10000;

// Writes every row of `rows`. A database failure ends the writing with its
// text; the rows before it stay.
Result<void> write_pulled_rows(const storage::HistoryFiles& files, PulledRows& rows) {
  std::vector<SqlValue> row;
  auto more = rows.next(row);
  if (!more || !*more) return more ? Ok() : std::move(more).take_error();
  auto db = open_history_db(files);
  if (!db) return std::move(db).take_error();
  auto upsert = db->prepare(kUpsertPulled);
  if (!upsert) return std::move(upsert).take_error();
  Result<void> written = Ok();
  while (written && more && *more) {
    auto turn = write_history_on(*db, [&](Connection&) -> Result<void> {
      const auto started = std::chrono::steady_clock::now();
      for (std::size_t n = 1;; ++n) {
        upsert->reset();
        written = upsert->bind_all(row);
        if (written) written = upsert->run();
        // The rows before a failed one are committed, as if each had been
        // its own write.
        if (!written) return Ok();
        more = rows.next(row);
        if (!more || !*more || n >= kPullBatchRows ||
            std::chrono::steady_clock::now() - started >= kPullBatchTime) {
          return Ok();
        }
      }
    });
    if (!turn) return turn;
  }
  if (!written) return written;
  if (!more) return std::move(more).take_error();
  return Ok();
}

bool since_mode_on() {
  auto raw = env_raw("QUILLOVOX_SYNC_USE_SINCE_DATE");
  return raw && trim_view(*raw) == "1";
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

json build_sync_content(const std::optional<std::string>& text,
                        const std::optional<std::string>& primary_text,
                        const std::optional<std::string>& secondary_text,
                        const std::optional<std::string>& expected_text) {
  json content = json::object();
  if (not_blank(text)) content["text"] = *text;
  if (not_blank(primary_text)) content["primary_text"] = *primary_text;
  if (not_blank(secondary_text)) content["secondary_text"] = *secondary_text;
  if (not_blank(expected_text)) content["expected_text"] = *expected_text;
  return content;
}

json build_sync_metadata(const std::optional<std::string>& filename, double duration_seconds,
                         std::optional<std::uint64_t> profile_id,
                         const std::optional<std::string>& model_used, UtcInstant timestamp) {
  json metadata = json::object();
  if (not_blank(filename)) metadata["filename"] = *filename;
  if (std::isfinite(duration_seconds)) {
    metadata["duration_seconds"] = duration_seconds;
  } else {
    metadata["duration_seconds"] = 0;
  }
  if (profile_id) metadata["profile_id"] = *profile_id;
  if (not_blank(model_used)) metadata["model_used"] = *model_used;
  metadata["original_timestamp"] = format_rfc3339(timestamp);
  metadata["source"] = "desktop";
  return metadata;
}

void push_history_entry(const BackendClient& client, std::optional<std::int64_t> row_id,
                        const std::string& sync_id, const json& content, const json& metadata,
                        std::uint32_t retention_days, state::App& app) {
  json body = {{"id", sync_id},
               {"content", content},
               {"metadata", metadata},
               {"retention_days", retention_days},
               {"has_audio_stored", false}};
  auto answer = sync_request(client, "POST", "/sync/push", dump(body), "sync_push");
  // The bookkeeping is best effort: a row that cannot be updated keeps its
  // old status, and the push never fails its caller.
  if (answer) {
    if (row_id) {
      (void)update_sync_fields(app.history_files(), *row_id, "cloud", sync_id,
                               text_of(*answer, "expires_at"), text_of(*answer, "source_device_id"),
                               bool_of(*answer, "has_audio_stored"));
    }
  } else {
    if (row_id) {
      (void)update_sync_fields(app.history_files(), *row_id, "error", sync_id, std::nullopt,
                               std::nullopt, std::nullopt);
    }
    log::warn(log::kCommandsTarget, "Sync push failed: {}",
              backend::backend_error_display(answer.error()));
  }
  emit_history_updated(app, "sync_push");
}

Result<void> push_transcription(state::App& app, const SyncPush& push,
                                std::optional<std::int64_t> row_id) {
  std::optional<BackendClient> client = push.client;
  if (!client) {
    auto state = app.state();
    if (!state) return Err("application state not ready");
    auto copy = backend::copy_backend_client(*state);
    if (!copy) return std::move(copy).take_error();
    client = std::move(*copy);
  }
  push_history_entry(*client, row_id, push.sync_id, push.content, push.metadata,
                     push.retention_days, app);
  return Ok();
}

Result<std::uint64_t> sync_pull(const BackendClient& client, state::App& app) {
  auto store = app.store();
  const settings::Store* s = store ? store->get() : nullptr;
  if (!read_sync_settings(s).enabled) return std::uint64_t{0};

  const bool since_mode = since_mode_on();
  std::optional<std::string> since;
  if (since_mode) since = settings::read_sync_last_pull_at(s);
  std::string path = "/sync/list";
  if (since) path += "?since_date=" + percent_encode(*since);

  // The list is read to its end before anything is written, so no write of
  // the history waits for the network.
  std::optional<PulledRows> rows;
  if (!history_disabled()) {
    auto kept = PulledRows::in_folder(fs::path(app.history_files().db_path).parent_path().string());
    if (!kept) return std::move(kept).take_error();
    rows.emplace(std::move(*kept));
  }
  // Where an item is parsed, beside the others: what the pull keeps of it,
  // [id, created_at as [seconds, nanos] or null, row] with its row as the
  // scratch file holds it (empty with the history off), or null without a
  // text id.
  const bool write_rows = rows.has_value();
  auto prepare = [write_rows](ordered_json& item) {
    auto id = text_of(item, "id");
    if (!id) {
      item = nullptr;
      return;
    }
    auto created_at = parse_history_timestamp(text_of(item, "created_at"));
    std::string row;
    if (write_rows) row = PulledRows::encode(pulled_item_values(std::move(item), *id, created_at));
    ordered_json kept = ordered_json::array();
    kept.push_back(std::move(*id));
    kept.push_back(created_at ? ordered_json::array({created_at->seconds, created_at->nanos})
                              : ordered_json());
    kept.push_back(std::move(row));
    item = std::move(kept);
  };
  std::vector<std::string> listed;
  std::uint64_t count = 0;
  std::optional<UtcInstant> newest_created;
  auto on_item = [&](ordered_json&& kept) {
    if (!kept.is_array()) return;
    ++count;
    if (const ordered_json& at = kept[1]; at.is_array()) {
      const UtcInstant created_at{at[0].get<std::int64_t>(), at[1].get<std::uint32_t>()};
      if (!newest_created || created_at > *newest_created) newest_created = created_at;
    }
    if (rows) rows->add(kept[2].get_ref<const std::string&>());
    if (!since) listed.push_back(std::move(kept[0].get_ref<std::string&>()));
  };
  // An unusable answer writes nothing.
  if (auto failed = stream_sync_list(client, std::move(path), on_item, prepare)) {
    return Err(backend::backend_error_display(*failed));
  }
  if (rows) {
    if (auto r = rows->finish(); !r) return std::move(r).take_error();
    if (auto r = write_pulled_rows(app.history_files(), *rows); !r) {
      return std::move(r).take_error();
    }
  }

  // Only a full list tells which cloud rows the service no longer holds.
  if (!since) {
    if (auto r = reset_cloud_rows_to_local(app.history_files(), std::move(listed)); !r)
      return std::move(r).take_error();
  }

  std::optional<UtcInstant> mark;
  if (since_mode) {
    mark = newest_created ? newest_created : parse_history_timestamp(since);
  } else {
    mark = UtcInstant::now();
  }
  if (mark) {
    if (auto r = write_sync_last_pull_at(app, format_rfc3339(*mark)); !r) {
      return std::move(r).take_error();
    }
  }
  emit_history_updated(app, "sync_pull");
  return count;
}

Result<SyncPurgeResult> sync_purge_all(const BackendClient& client, state::App& app) {
  auto answer = sync_request(client, "DELETE", "/sync", std::nullopt, "sync_purge_all");
  if (!answer) return Err(backend::backend_error_display(answer.error()));
  SyncPurgeResult result;
  if (const ordered_json* deleted = member(*answer, "deleted");
      deleted != nullptr && is_non_negative_integer(json(*deleted))) {
    result.deleted = deleted->get<std::uint64_t>();
  }
  if (auto r = reset_cloud_rows_to_local(app.history_files(), {}); !r)
    return std::move(r).take_error();
  if (auto r = write_sync_last_pull_at(app, format_rfc3339(UtcInstant::now())); !r) {
    return std::move(r).take_error();
  }
  app.emit_all("history_updated", json{{"deleted", result.deleted}, {"source", "sync_purge_all"}});
  return result;
}

Result<void> sync_delete_cloud_item(const BackendClient& client, const std::string& item_id,
                                    state::App& app) {
  // Blank, "." or ".." would address the collection itself or its parent.
  std::string id = trim(item_id);
  if (id.empty() || id == "." || id == "..") return Err("invalid item id");

  backend::BackendRequest request;
  request.method = "DELETE";
  request.path = "/sync/" + percent_encode(id);
  request.headers = backend::backend_headers(client);
  auto sent = backend::send_backend_request(client, std::move(request));
  if (!sent) return Err(backend::backend_error_display(sent.error()));
  if (sent->status < 200 || sent->status > 299) {
    std::string body = backend::body_text_or_empty(*sent);
    backend::log_backend_failure("sync_delete", sent->status, body);
    return Err(backend::backend_error_display(
        backend::backend_response_error(sent->status, body, sent->headers)));
  }
  // Nothing is read from a successful answer, so an empty or non-JSON body
  // is fine; only one that could not be received is an error.
  if (sent->body_error)
    return Err(backend::backend_error_display(backend::backend_request_error(*sent->body_error)));
  emit_history_updated(app, "sync_delete_cloud_item");
  return Ok();
}

Result<std::vector<SyncDeviceInfo>> sync_list_devices(const BackendClient& client) {
  auto items = sync_list_request(client, "/sync/devices", "sync_devices");
  if (!items) return Err(backend::backend_error_display(items.error()));
  return read_sync_devices(*items);
}

std::vector<SyncDeviceInfo> read_sync_devices(const ordered_json& items) {
  std::vector<SyncDeviceInfo> devices;
  if (!items.is_array()) return devices;
  for (const auto& item : items) {
    auto id = text_of(item, "device_id");
    if (!id) continue;
    devices.push_back(SyncDeviceInfo{*id, text_of(item, "device_label"), text_of(item, "platform"),
                                     text_of(item, "first_seen_at"), text_of(item, "last_seen_at"),
                                     text_of(item, "status")});
  }
  return devices;
}

Result<void> reset_cloud_rows_to_local(const storage::HistoryFiles& files,
                                       std::vector<std::string> keep) {
  if (history_disabled()) return Ok();
  static constexpr const char* kReset =
      "UPDATE Transcriptions SET sync_status = 'local' WHERE sync_status = 'cloud' AND sync_id IS "
      "NOT NULL";
  if (keep.empty()) {
    return write_history(files, [&](Connection& db) { return db.execute(kReset); });
  }
  // The sync ids are walked in the order of their index a slice at a time,
  // each slice its own read, and those not kept are reset in short writes:
  // neither the walk of a long history nor its update holds other writers
  // for long. Only the index is read, never the rows' long texts.
  std::sort(keep.begin(), keep.end());
  auto db = open_history_db(files);
  if (!db) return std::move(db).take_error();
  static constexpr std::int64_t kSlice = 8192;
  // The first slice starts at the empty text, which is an id too.
  static constexpr const char* kFirstSlice =
      "SELECT sync_id FROM Transcriptions WHERE sync_id >= ?1 ORDER BY sync_id LIMIT ?2";
  static constexpr const char* kNextSlice =
      "SELECT sync_id FROM Transcriptions WHERE sync_id > ?1 ORDER BY sync_id LIMIT ?2";
  const char* slice = kFirstSlice;
  std::string after;
  for (;;) {
    auto ids = db->query_texts(std::exchange(slice, kNextSlice), {after, kSlice});
    if (!ids) return std::move(ids).take_error();
    if (ids->empty()) return Ok();
    after = ids->back();
    std::vector<std::string> dropped;
    for (auto& id : *ids) {
      if (!std::binary_search(keep.begin(), keep.end(), id)) dropped.push_back(std::move(id));
    }
    if (dropped.empty()) continue;
    // One JSON array parameter: a slice can exceed SQLite's limit on bound
    // values.
    auto reset = write_history_on(*db, [&](Connection& w) {
      return w.execute(std::string(kReset) + " AND sync_id IN (SELECT value FROM json_each(?1))",
                       {dump(json(dropped))});
    });
    if (!reset) return reset;
  }
}

Result<void> write_sync_last_pull_at(state::App& app, const std::string& mark) {
  auto store = app.store();
  if (!store) return Ok();
  (*store)->set(settings::keys::kSyncLastPullAt, mark);
  return (*store)->save();
}

}  // namespace qv::history
