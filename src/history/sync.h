// The cloud copy of the history: each transcription is pushed after it is
// stored; on request the cloud list is pulled and merged into the local
// rows, the devices sharing the history are listed, one cloud item or the
// whole cloud history is deleted. Every request goes through the service
// client; the service's failures travel as the JSON text of its error, local
// failures as the database's or the store's own text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.h"
#include "core/json.h"
#include "core/result.h"
#include "history/finish.h"
#include "history/sqlite.h"
#include "history/timestamps.h"
#include "state/app.h"

namespace qv::history {

struct SyncDeviceInfo {
  static constexpr const char* kName = "SyncDeviceInfo";
  std::string device_id;
  std::optional<std::string> device_label;
  std::optional<std::string> platform;
  std::optional<std::string> first_seen_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> status;
  template <class V>
  void visit(V& v) {
    v.field("device_id", device_id);
    v.field("device_label", device_label);
    v.field("platform", platform);
    v.field("first_seen_at", first_seen_at);
    v.field("last_seen_at", last_seen_at);
    v.field("status", status);
  }
};

struct SyncPurgeResult {
  static constexpr const char* kName = "SyncPurgeResult";
  std::uint64_t deleted = 0;
  template <class V>
  void visit(V& v) {
    v.field("deleted", deleted);
  }
};

// "text", "primary_text", "secondary_text", "expected_text": each only when
// its value is present and not blank (the value itself is sent untrimmed).
json build_sync_content(const std::optional<std::string>& text,
                        const std::optional<std::string>& primary_text,
                        const std::optional<std::string>& secondary_text,
                        const std::optional<std::string>& expected_text);
// "filename" (when not blank), "duration_seconds" (0 when not finite),
// "profile_id" (when given), "model_used" (when not blank),
// "original_timestamp" and "source" "desktop".
json build_sync_metadata(const std::optional<std::string>& filename, double duration_seconds,
                         std::optional<std::uint64_t> profile_id,
                         const std::optional<std::string>& model_used, UtcInstant timestamp);

// Pushes one transcription and notes the outcome on its row (when there is
// one); announces `history_updated` {"source":"sync_push"} either way. A
// failure is logged, never returned.
void push_history_entry(const backend::BackendClient& client, std::optional<std::int64_t> row_id,
                        const std::string& sync_id, const json& content, const json& metadata,
                        std::uint32_t retention_days, state::App& app);
// The push of the end of a transcription: on the caller's client copy when
// it gave one, else on a copy of the application's client ("lock" when
// that lock is poisoned).
Result<void> push_transcription(state::App& app, const SyncPush& push,
                                std::optional<std::int64_t> row_id);

// GET `path` with the pull's list answer: each item goes to `on_item` while
// the body is still arriving, built with only the members the pull reads.
// `prepare` runs on each item where it was parsed (JsonOptions). The items
// handed out before a fault (in the body or its transfer) are not to be
// kept. An exception from `on_item` or `prepare` comes out once the transfer
// has ended.
std::optional<backend::BackendError> stream_sync_list(
    const backend::BackendClient& client, std::string path,
    const std::function<void(ordered_json&&)>& on_item,
    std::function<void(ordered_json&)> prepare = {});

// Merges the cloud list into the history; the number of listed items that
// carried a text "id" (0 at once when sync is off).
Result<std::uint64_t> sync_pull(const backend::BackendClient& client, state::App& app);
Result<SyncPurgeResult> sync_purge_all(const backend::BackendClient& client, state::App& app);
// Refuses an id that is blank, "." or ".." after trimming: "invalid item id".
Result<void> sync_delete_cloud_item(const backend::BackendClient& client,
                                    const std::string& item_id, state::App& app);
Result<std::vector<SyncDeviceInfo>> sync_list_devices(const backend::BackendClient& client);
// The devices of a device list answer: items without a text "device_id" are
// left out.
std::vector<SyncDeviceInfo> read_sync_devices(const ordered_json& items);
// The values a pulled item writes to its row (a member of the wrong JSON type
// counts as absent), in the order of the pull's upsert.
std::vector<SqlValue> pulled_item_values(ordered_json item, const std::string& sync_id,
                                         std::optional<UtcInstant> created_at);

// Rows marked 'cloud' whose sync id is not in `keep` become 'local'.
Result<void> reset_cloud_rows_to_local(const storage::HistoryFiles& files,
                                       std::vector<std::string> keep);
// Stores the pull mark and saves the store; nothing when the store cannot be
// had.
Result<void> write_sync_last_pull_at(state::App& app, const std::string& mark);

// Every byte outside the unreserved set (letters, digits, "-._~") as %XX.
std::string percent_encode(std::string_view text);

}  // namespace qv::history
