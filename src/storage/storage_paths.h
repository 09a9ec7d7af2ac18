// Every folder and file the client writes, and the key store entry of its
// service key, named by one record built once at start from the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// The same with values exactly as set, UTF-8 or not (what path variables are).
EnvLookup process_env_raw();
// A path variable counts only when its trimmed value is not empty; it is
// then used exactly as set.
std::optional<std::string> path_variable(const EnvLookup& env, const std::string& name);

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

// What start-up exports to the environment (for itself and every child
// process): the store path and key target always, the history database,
// recordings and log folders when the record holds them.
std::vector<std::pair<std::string, std::string>> exported_variables(
    const RuntimeStoragePaths& paths);

// The history's files, resolved once at start: the variables
// QUILLOVOX_HISTORY_DB_PATH and QUILLOVOX_RECORDINGS_DIR (when not blank) win
// over the record; the legacy database is copied in when none exists yet.
struct HistoryFiles {
  std::string db_path;
  std::string recordings_dir;
  std::optional<std::string> legacy_db_path;
};

// `env` gives the base folders, `path_env` the path variables; each variable
// counts only when its trimmed value is not empty, and is then used as set.
// The database: the variable, else the record's `history_db_path`, else
// history.db in the default data folder, else /tmp/quillovox-history.db.
// The recordings: the variable, else "audio_records" next to the database
// (under /tmp when its path has no folder).
HistoryFiles resolve_history_files(const RuntimeStoragePaths& paths, const EnvLookup& env,
                                   const EnvLookup& path_env);

// True when `path` names an entry inside the recordings folder `folder`: no
// ".." component, and its canonical parent lies inside the canonical folder.
bool is_inside_recordings_dir(const std::string& folder, const std::string& path);
// Deletes a recording file: only inside the recordings folder, never a
// folder. A failure to delete is the system's error text alone.
Result<void> remove_recording_file(const std::string& folder, const std::string& path);

}  // namespace qv::storage
