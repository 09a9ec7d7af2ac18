/*
 * Derives the device platform tag, the computer's name and the device label, and packs the build
 * identity into JSON. The name comes from `/etc/machine-info`-style files first and falls back to
 * uname. The label prefers environment variables over that name. The build fields come from
 * compile-time constants, and each blank one becomes absent.
 */
#include "platform/identity.h"

#include <sys/utsname.h>

#include <fstream>

#include "core/env.h"
#include "core/text.h"
#include "qv/build_config.h"

namespace qv::platform {

std::string normalize_device_platform(const std::optional<std::string>& value) {
  constexpr const char* kDefault = "desktop-linux";
  // Both an absent value and text that is blank after trimming fall back to "desktop-linux".
  if (!value) return kDefault;
  std::string t = trim(*value);
  if (t.empty()) return kDefault;
  std::string lower = to_lower_ascii(t);
  // The aliases are compared in lower case, so " MacOS " gives "desktop-macos".
  if (lower == "windows" || lower == "win" || lower == "win32" || lower == "desktop-windows") {
    return "desktop-windows";
  }
  if (lower == "macos" || lower == "mac" || lower == "darwin" || lower == "osx" ||
      lower == "desktop-macos") {
    return "desktop-macos";
  }
  if (lower == "linux" || lower == "desktop-linux") return "desktop-linux";
  // This prefix test runs on the trimmed text before lowering, so "desktop-freebsd" passes through
  // as given while "DESKTOP-FreeBSD" falls to the default.
  if (t.rfind("desktop-", 0) == 0) return t;
  return kDefault;
}

namespace {

// The value of one KEY=VALUE line of an os-release style file.
std::optional<std::string> machine_info_value(const std::string& path, const std::string& key) {
  // A missing or unreadable file reads no lines and yields none.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_view(line);
    // The key must be followed directly by "=" after the line is trimmed. "KEY =x" does not match,
    // and a key that is merely a prefix of a longer key does not match either.
    if (l.substr(0, key.size() + 1) != key + "=") continue;
    std::string_view v = trim_view(l.substr(key.size() + 1));
    // One pair of matching quotes is removed. A value like "abc' keeps both of its quote
    // characters.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash makes the next character literal, so "a\"b" becomes a"b. A trailing lone
      // backslash is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    // The first matching line decides the result, even when its value is blank, because this line
    // returns none for blank text instead of reading on.
    return trimmed_non_empty(utf8_lossy(out));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> system_computer_name(const std::string& machine_info_path) {
  // PRETTY_HOSTNAME wins over the kernel node name whenever it is set and not blank.
  if (auto pretty = machine_info_value(machine_info_path, "PRETTY_HOSTNAME")) return pretty;
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return trimmed_non_empty(utf8_lossy(u.nodename));
}

std::optional<std::string> read_env_trimmed(const std::string& name) {
  return env_nonempty(name);
}

std::optional<std::string> default_device_label() {
  // The system name is looked up before the variables, even when a variable then supplies the
  // label.
  auto system_name = system_computer_name();
  for (const char* var : {"QUILLOVOX_DEVICE_LABEL", "COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = read_env_trimmed(var)) return v;
  }
  return system_name;
}

RuntimeIdentity runtime_identity(const std::string& app_version) {
  RuntimeIdentity id;
  id.app_version = app_version;
  // Each build constant that is blank after trimming becomes none, and `to_json` writes it as
  // null.
  id.release_tag = trimmed_non_empty(build::kReleaseTag);
  id.git_ref = trimmed_non_empty(build::kGitRef);
  id.git_sha = trimmed_non_empty(build::kGitSha);
  id.build_run_id = trimmed_non_empty(build::kBuildRunId);
  id.build_run_attempt = trimmed_non_empty(build::kBuildRunAttempt);
  id.build_artifact_name = trimmed_non_empty(build::kBuildArtifactName);
  return id;
}

ordered_json to_json(const RuntimeIdentity& id) {
  // Absent values are written as JSON null, so every key always appears.
  auto opt = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json j;
  j["app_version"] = id.app_version;
  j["platform"] = id.platform;
  j["release_tag"] = opt(id.release_tag);
  j["git_ref"] = opt(id.git_ref);
  j["git_sha"] = opt(id.git_sha);
  j["build_run_id"] = opt(id.build_run_id);
  j["build_run_attempt"] = opt(id.build_run_attempt);
  j["build_artifact_name"] = opt(id.build_artifact_name);
  return j;
}

}  // namespace qv::platform
