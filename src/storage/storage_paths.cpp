/*
 * Turns the command line, environment variables and working folder into the one record of storage
 * locations, and derives from that record the exported variables and the history files.
 * `parse_storage_flags` collects eight flags, then fills each folder without a flag from the
 * profile root or the XDG defaults. It derives the store, history and recordings paths from those
 * folders, picks the key target, and last makes every path absolute against the working folder.
 * `resolve_history_files` lets non-blank path variables override the record. Deleting a recording
 * first checks, by canonical paths, that the file lies inside the recordings folder.
 */
#include "storage/storage_paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/env.h"
#include "core/text.h"
#include "qv/build_config.h"

namespace qv::storage {

namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](const std::string& name) { return env_text(name); };
}

EnvLookup process_env_raw() {
  return [](const std::string& name) { return env_raw(name); };
}

ordered_json to_json(const RuntimeStoragePaths& p) {
  ordered_json j;
  j["using_custom_paths"] = p.using_custom_paths;
  j["profile_root"] = p.profile_root ? ordered_json(*p.profile_root) : ordered_json(nullptr);
  j["config_dir"] = p.config_dir ? ordered_json(*p.config_dir) : ordered_json(nullptr);
  j["data_dir"] = p.data_dir ? ordered_json(*p.data_dir) : ordered_json(nullptr);
  j["log_dir"] = p.log_dir ? ordered_json(*p.log_dir) : ordered_json(nullptr);
  j["store_path"] = p.store_path;
  j["history_db_path"] =
      p.history_db_path ? ordered_json(*p.history_db_path) : ordered_json(nullptr);
  j["recordings_dir"] = p.recordings_dir ? ordered_json(*p.recordings_dir) : ordered_json(nullptr);
  j["api_key_target"] = p.api_key_target;
  return j;
}

namespace {

// Escapes only double quotes and backslashes: a"b becomes "a\"b". Other characters, newlines
// included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Renders a present value as Some("…") and an absent one as None.
std::string opt(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted(*v) + ")" : "None";
}

}  // namespace

std::string debug_string(const RuntimeStoragePaths& p) {
  return fmt::format(
      "RuntimeStoragePaths {{ using_custom_paths: {}, profile_root: {}, config_dir: {}, "
      "data_dir: {}, log_dir: {}, store_path: {}, history_db_path: {}, recordings_dir: {}, "
      "api_key_target: {} }}",
      p.using_custom_paths, opt(p.profile_root), opt(p.config_dir), opt(p.data_dir), opt(p.log_dir),
      quoted(p.store_path), opt(p.history_db_path), opt(p.recordings_dir),
      quoted(p.api_key_target));
}

// Standard 64-bit FNV-1a: the offset basis, then for each byte an XOR followed by a multiply by
// the prime, wrapping modulo 2^64. Empty text yields the offset basis.
std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

std::string join(const std::string& base, const std::string& name) {
  return (fs::path(base) / name).string();
}

// The folder `<xdg>/<id>` when the XDG variable is an absolute path, else
// `<HOME>/<home_suffix>/<id>`.
std::optional<std::string> xdg_dir(const EnvLookup& env, const char* xdg_var,
                                   const char* home_suffix, bool require_home_nonblank) {
  // The XDG variable counts only when non-empty and starting with '/'. A relative value such as
  // "cfg" falls through to HOME.
  if (auto xdg = env(xdg_var); xdg && !xdg->empty() && xdg->front() == '/') {
    return join(*xdg, build::kAppIdentifier);
  }
  auto home = env("HOME");
  if (!home) return std::nullopt;
  // With the lenient rule a HOME of "   " still gives "   /.config/<id>". The strict rule yields
  // none instead.
  if (require_home_nonblank && trim_view(*home).empty()) return std::nullopt;
  return join(join(*home, home_suffix), build::kAppIdentifier);
}

// A flag's value from the argument at `i`: joined ("--flag=v") or separate
// ("--flag v"). Empty values are no match.
std::optional<std::string> storage_flag_value(const std::vector<std::string>& args, size_t i,
                                              const std::string& flag) {
  const std::string& arg = args[i];
  std::string prefix = flag + "=";
  // Starts-with test. "--flag=  " trims to empty and yields none for this argument; the following
  // argument is not tried as the value.
  if (arg.rfind(prefix, 0) == 0) {
    std::string v = trim(std::string_view(arg).substr(prefix.size()));
    if (!v.empty()) return v;
    return std::nullopt;
  }
  // The next argument is taken as the value even when it looks like a flag. An empty value is no
  // match, and that argument is later scanned on its own.
  if (trim(arg) == flag && i + 1 < args.size()) {
    std::string v = trim(args[i + 1]);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

bool is_absolute_text(const std::string& p) {
  // Drive-letter forms such as "C:\x" also count as absolute, so they are never joined to the
  // working folder.
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      (p[2] == '/' || p[2] == '\\')) {
    return true;
  }
  return false;
}

std::string absolutize_path(const std::string& p, const std::optional<std::string>& cwd) {
  // Without a known working folder, a relative path is returned unchanged.
  if (is_absolute_text(p) || !cwd) return p;
  return (fs::path(*cwd) / p).string();
}

}  // namespace

std::optional<std::string> default_config_dir(const EnvLookup& env, bool require_home_nonblank) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config", require_home_nonblank);
}
std::optional<std::string> default_data_dir(const EnvLookup& env, bool require_home_nonblank) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share", require_home_nonblank);
}
std::optional<std::string> default_log_dir(const EnvLookup& env, bool require_home_nonblank) {
  return xdg_dir(env, "XDG_STATE_HOME", ".local/state", require_home_nonblank);
}

RuntimeStoragePaths parse_storage_flags(const std::vector<std::string>& args, const EnvLookup& env,
                                        const std::optional<std::string>& cwd) {
  // The order here must match the structured binding below, which maps each slot to its field.
  static const char* const kFlags[] = {
      "--quillovox-profile-root",   "--quillovox-config-dir",     "--quillovox-data-dir",
      "--quillovox-log-dir",        "--quillovox-store-path",     "--quillovox-history-db-path",
      "--quillovox-recordings-dir", "--quillovox-api-key-target",
  };
  std::optional<std::string> values[8];
  for (size_t i = 0; i < args.size(); ++i) {
    // The first flag matching this argument takes it. A flag given twice keeps its last value.
    for (size_t f = 0; f < 8; ++f) {
      auto v = storage_flag_value(args, i, kFlags[f]);
      if (!v) continue;
      values[f] = std::move(v);
      // Skipping the consumed value keeps it from being scanned as an argument of its own.
      if (args[i] == kFlags[f]) ++i;  // the separate value is consumed
      break;
    }
  }
  RuntimeStoragePaths p;
  // Any of the eight flags sets this, the key-target flag alone included.
  for (const auto& v : values) p.using_custom_paths = p.using_custom_paths || v.has_value();
  auto& [profile_root, config_flag, data_flag, log_flag, store_flag, history_flag, recordings_flag,
         key_flag] = values;
  p.profile_root = profile_root;
  p.config_dir = config_flag;
  p.data_dir = data_flag;
  p.log_dir = log_flag;

  // The profile root fills only the folders without their own flag. For example,
  // "--quillovox-profile-root /p --quillovox-data-dir /d" gives /p/config, /d and /p/logs.
  if (profile_root) {
    if (!p.config_dir) p.config_dir = join(*profile_root, "config");
    if (!p.data_dir) p.data_dir = join(*profile_root, "data");
    if (!p.log_dir) p.log_dir = join(*profile_root, "logs");
  } else {
    if (!p.config_dir) p.config_dir = default_config_dir(env, false);
    if (!p.data_dir) p.data_dir = default_data_dir(env, false);
    if (!p.log_dir) p.log_dir = default_log_dir(env, false);
  }
  if (!p.config_dir) p.config_dir = default_config_dir(env, true);
  if (!p.data_dir) p.data_dir = default_data_dir(env, true);
  if (!p.log_dir) p.log_dir = default_log_dir(env, true);

  // A store path with no flag and no config folder is the bare file name, made absolute against
  // cwd below.
  if (store_flag) {
    p.store_path = *store_flag;
  } else if (p.config_dir) {
    p.store_path = join(*p.config_dir, kStoreFileName);
  } else {
    p.store_path = kStoreFileName;
  }
  // History and recordings stay none when they have no flag and there is no data folder.
  if (history_flag) {
    p.history_db_path = history_flag;
  } else if (p.data_dir) {
    p.history_db_path = join(*p.data_dir, kHistoryDbFileName);
  }
  if (recordings_flag) {
    p.recordings_dir = recordings_flag;
  } else if (p.data_dir) {
    p.recordings_dir = join(*p.data_dir, kRecordingsDirName);
  }

  // With custom paths and no key flag, the target becomes "QuillovoxDesktopApiKey::" followed by
  // 16 lowercase hex digits of the store path's hash. Each store path thus has its own key entry.
  // The hash uses the store path before it is made absolute.
  if (key_flag) {
    p.api_key_target = *key_flag;
  } else if (!p.using_custom_paths) {
    p.api_key_target = kDefaultApiKeyTarget;
  } else {
    p.api_key_target = fmt::format("{}::{:016x}", kDefaultApiKeyTarget, fnv1a64(p.store_path));
  }

  // The key target is never made absolute. Absent values stay absent.
  auto abs_opt = [&](std::optional<std::string>& v) {
    if (v) v = absolutize_path(*v, cwd);
  };
  abs_opt(p.profile_root);
  abs_opt(p.config_dir);
  abs_opt(p.data_dir);
  abs_opt(p.log_dir);
  p.store_path = absolutize_path(p.store_path, cwd);
  abs_opt(p.history_db_path);
  abs_opt(p.recordings_dir);
  return p;
}

namespace {

// /proc/self/cmdline holds NUL-separated arguments. The first is the program name and is skipped,
// and bytes that are not valid UTF-8 are replaced. If the file cannot be read, the list is empty.
std::vector<std::string> process_args() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (first) {
      first = false;
      continue;
    }
    args.push_back(utf8_lossy(arg));
  }
  return args;
}

// None when the working folder cannot be read.
std::optional<std::string> current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return utf8_lossy(p.string());
}

}  // namespace

// A blank or whitespace-only value counts as unset. Any other value is returned untrimmed.
std::optional<std::string> path_variable(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || trim_view(*v).empty()) return std::nullopt;
  return v;
}

RuntimeStoragePaths parse_storage_flags_from_process() {
  return parse_storage_flags(process_args(), process_env(), current_dir());
}

std::vector<std::pair<std::string, std::string>> exported_variables(
    const RuntimeStoragePaths& paths) {
  // The store path and key target come first and are always present. The three optional entries
  // follow only when the record holds them.
  std::vector<std::pair<std::string, std::string>> out = {
      {"QUILLOVOX_STORE_PATH", paths.store_path},
      {"QUILLOVOX_API_KEY_TARGET", paths.api_key_target}};
  if (paths.history_db_path) out.emplace_back("QUILLOVOX_HISTORY_DB_PATH", *paths.history_db_path);
  if (paths.recordings_dir) out.emplace_back("QUILLOVOX_RECORDINGS_DIR", *paths.recordings_dir);
  if (paths.log_dir) out.emplace_back("QUILLOVOX_LOG_DIR", *paths.log_dir);
  return out;
}

HistoryFiles resolve_history_files(const RuntimeStoragePaths& paths, const EnvLookup& env,
                                   const EnvLookup& path_env) {
  HistoryFiles files;
  // Priority: the variable, the record, the lenient default data folder, then the fixed /tmp file.
  if (auto v = path_variable(path_env, "QUILLOVOX_HISTORY_DB_PATH")) {
    files.db_path = *v;
  } else if (paths.history_db_path) {
    files.db_path = *paths.history_db_path;
  } else if (auto data = default_data_dir(env, false)) {
    files.db_path = join(*data, kHistoryDbFileName);
  } else {
    files.db_path = "/tmp/quillovox-history.db";
  }
  if (auto v = path_variable(path_env, "QUILLOVOX_RECORDINGS_DIR")) {
    files.recordings_dir = *v;
  } else if (fs::path parent = fs::path(files.db_path).parent_path(); parent.empty()) {
    files.recordings_dir = join("/tmp", kRecordingsDirName);
  } else {
    files.recordings_dir = (parent / kRecordingsDirName).string();
  }
  // The legacy database comes only from its variable, never from the record.
  files.legacy_db_path = path_variable(path_env, "QUILLOVOX_HISTORY_LEGACY_DB_PATH");
  return files;
}

bool is_inside_recordings_dir(const std::string& recordings_dir, const std::string& path) {
  if (path.empty()) return false;
  fs::path p(path);
  // Any ".." component rejects the path before the filesystem is touched, even one like
  // "rec/../rec/x" that would resolve inside.
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  std::error_code ec;
  // Canonicalising needs an existing folder, so a missing recordings folder rejects every path.
  fs::path folder = fs::canonical(recordings_dir, ec);
  if (ec) return false;
  // Only the parent is resolved, so a final component that is a link is judged by where the link
  // itself sits. A path with no folder part is checked against the working folder.
  fs::path parent = p.lexically_normal().parent_path();
  if (parent.empty()) parent = ".";
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return false;
  // Component-wise prefix: the parent is the folder or lies below it.
  auto f = folder.begin();
  auto c = canonical_parent.begin();
  for (; f != folder.end(); ++f, ++c) {
    if (c == canonical_parent.end() || *f != *c) return false;
  }
  return true;
}

Result<void> remove_recording_file(const std::string& recordings_dir, const std::string& path) {
  if (!is_inside_recordings_dir(recordings_dir, path)) {
    return Err(fmt::format("refusing to delete {}: not inside the recordings folder", path));
  }
  // lstat examines a link itself, so the unlink below removes the link, not its target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Err(std::strerror(errno));
  }
  // A directory is refused with the system text for EISDIR.
  if (S_ISDIR(st.st_mode)) return Err(std::strerror(EISDIR));
  if (::unlink(path.c_str()) != 0) {
    return Err(std::strerror(errno));
  }
  return Ok();
}

}  // namespace qv::storage
