// Every folder and file the client writes, and the key store entry of its
// service key, named by one record built once at start from the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qv::storage {

struct RuntimeStoragePaths {
  bool using_custom_paths = false;
  std::optional<std::string> profile_root;
  std::optional<std::string> config_dir;
  std::optional<std::string> data_dir;
  std::optional<std::string> log_dir;
  std::string store_path;
  std::optional<std::string> history_db_path;
  std::optional<std::string> recordings_dir;
  std::string api_key_target;

  bool operator==(const RuntimeStoragePaths&) const = default;
};

inline constexpr const char* kStoreFileName = "quillovox-store.json";
inline constexpr const char* kHistoryDbFileName = "history.db";
inline constexpr const char* kRecordingsDirName = "audio_records";
inline constexpr const char* kDefaultApiKeyTarget = "QuillovoxDesktopApiKey";

// Reads one environment variable as text (none when unset or not UTF-8).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// The record serialised with its fields in order, absent values as null.
ordered_json to_json(const RuntimeStoragePaths& paths);
// One-line debug rendering: RuntimeStoragePaths { field: value, ... }.
std::string debug_string(const RuntimeStoragePaths& paths);

// 64-bit FNV-1a over the bytes of `text`.
std::uint64_t fnv1a64(std::string_view text);

// Builds the record from the arguments after the program name.
RuntimeStoragePaths parse_storage_flags(const std::vector<std::string>& args, const EnvLookup& env,
                                        const std::optional<std::string>& cwd);
// The same from this process's command line, environment and working folder.
RuntimeStoragePaths parse_storage_flags_from_process();

// Linux application folders (XDG): config, data and state (logs), each
// `<base>/<application identifier>`; none when neither the XDG variable (as
// an absolute path) nor HOME gives a base. `require_home_nonblank` applies the
// stricter fallback rule (HOME set and not blank).
std::optional<std::string> default_config_dir(const EnvLookup& env, bool require_home_nonblank);
std::optional<std::string> default_data_dir(const EnvLookup& env, bool require_home_nonblank);
std::optional<std::string> default_log_dir(const EnvLookup& env, bool require_home_nonblank);

// Stores the process-wide record (once; later calls are ignored).
void set_runtime_storage_paths(const RuntimeStoragePaths& paths);
// The process-wide record, or one built afresh from the command line before
// it is stored.
RuntimeStoragePaths runtime_storage_paths();

std::string resolve_history_db_path();
std::string resolve_recordings_dir();

// True when `path` names an entry inside the recordings folder: no ".."
// component, and its canonical parent lies inside the canonical folder.
bool is_inside_recordings_dir(const std::string& path);
// Deletes a recording file: only inside the recordings folder, never a
// folder. A failure to delete is the system's error text alone.
Result<void> remove_recording_file(const std::string& path);

}  // namespace qv::storage
