// Device identity sent to the service, and the build identity.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace qv::platform {

// "desktop-windows", "desktop-macos", "desktop-linux" from their aliases; any
// other text beginning with "desktop-" as given; otherwise "desktop-linux".
std::string normalize_device_platform(const std::optional<std::string>& value);

// The computer's name: PRETTY_HOSTNAME of `machine_info_path`, else the
// uname node name; none when both are blank.
std::optional<std::string> system_computer_name(
    const std::string& machine_info_path = "/etc/machine-info");
// QUILLOVOX_DEVICE_LABEL, COMPUTERNAME, HOSTNAME (first set and not blank),
// else the computer's name.
std::optional<std::string> default_device_label();
// The trimmed value of a variable, none when unset or blank.
std::optional<std::string> read_env_trimmed(const std::string& name);

struct RuntimeIdentity {
  std::string app_version;
  std::string platform = "linux";
  std::optional<std::string> release_tag;
  std::optional<std::string> git_ref;
  std::optional<std::string> git_sha;
  std::optional<std::string> build_run_id;
  std::optional<std::string> build_run_attempt;
  std::optional<std::string> build_artifact_name;
};

RuntimeIdentity runtime_identity(const std::string& app_version);
ordered_json to_json(const RuntimeIdentity& identity);

}  // namespace qv::platform
