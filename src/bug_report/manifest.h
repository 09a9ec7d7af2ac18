// The documents of a bug-report bundle: the per-file inventory record, the
// snapshot of a selected transcription, the manifest, and the one way they
// are written (keys in ascending byte order, two-space indentation, no final
// line feed, non-finite numbers as null).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "history/query.h"
#include "platform/identity.h"
#include "storage/storage_paths.h"

namespace qv::bug_report {

inline constexpr const char* kSchemaVersion = "quillovox_bug_report_v1";

struct BundleInventoryItem {
  std::string path;
  std::uint64_t size_bytes = 0;
};

// The staged attachments, one list per kind, in staging order.
struct AttachmentLists {
  std::vector<BundleInventoryItem> screenshots;
  std::vector<BundleInventoryItem> audio;
  std::vector<BundleInventoryItem> logs;
  std::vector<BundleInventoryItem> telemetry;
  std::vector<BundleInventoryItem> settings;
};

struct TranscriptionSelectionSnapshot {
  history::HistoryRecord row;
  bool include_audio = false;
  bool audio_available = false;
  bool audio_included = false;
};

// The text of a document.
std::string json_text(const json& value);
// Renders `value` and writes it to `path` (created or truncated, owner-only).
Result<void> write_json_file(const std::string& path, const json& value);

Result<BundleInventoryItem> bundle_inventory_item(const std::string& path,
                                                  const std::string& staging_dir);
json to_json(const BundleInventoryItem& item);
json to_json(const TranscriptionSelectionSnapshot& snapshot);
json to_json(const std::vector<TranscriptionSelectionSnapshot>& snapshots);

// Everything the manifest says, gathered by the bundle.
struct ManifestInput {
  std::string report_id;
  std::string created_at;
  std::string title;
  std::string description;
  std::string locale;
  platform::RuntimeIdentity identity;
  std::string session_id;
  storage::RuntimeStoragePaths paths;
  json backend;            // BackendSnapshot
  json settings_snapshot;  // AppSettingsSnapshot
  json trigger_mappings;
  json audio_input;
  json runtime;
  std::vector<TranscriptionSelectionSnapshot> selected;
  AttachmentLists attachments;
};

// The manifest object; the `system` members are read from the environment now.
json build_bug_report_manifest(const ManifestInput& in);

}  // namespace qv::bug_report
