// Checking a release channel for an update and installing it: the endpoint
// from the application's updater configuration, the release manifest, the
// version rule, the pending-update slot and the download events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "qv/build_config.h"
#include "updates/install.h"
#include "updates/pending.h"
#include "updates/semver.h"

namespace qv::state {
class App;
}

namespace qv::updates {

inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr long kManifestTimeoutSecs = 30;
// This build's entry in a release manifest: "linux-<arch>" of the build.
inline constexpr const char* kPlatformKey = build::kPlatformKey;
inline constexpr const char* kDownloadEvent = "updater_download_event";

// "beta" for a text that is "beta" once trimmed and lower-cased; else "stable".
std::string normalize_update_channel(const std::optional<std::string>& channel);

// The feed base from the configuration's first updater endpoint, else `fallback`.
std::string updater_endpoint_base(const std::string& config_json, const std::string& fallback);
// The channel's manifest address on that base.
Result<std::string> updater_endpoint(const std::string& base, const std::string& channel);

// The version rule when downgrades are allowed: any other version.
bool allow_any_version_change(const SemVer& current, const SemVer& offered);

// An RFC 3339 time in the plain display form "2025-01-15 8:00:00.0 +00:00:00".
Result<std::string> format_release_date(std::string_view rfc3339);

// What a release manifest offers for this platform, or none; `current` is
// the running version. Errors describe the manifest's fault.
Result<std::optional<PendingUpdate>> read_release_manifest(std::string_view text,
                                                           const std::string& current,
                                                           bool allow_downgrades);

// The event payloads.
json started_event(std::optional<std::uint64_t> content_length);
json progress_event(std::uint64_t chunk_length);
json finished_event();

Result<std::optional<UpdaterMetadata>> updater_check_channel(
    state::App& app, const std::optional<std::string>& channel,
    const std::optional<bool>& allow_downgrades);

struct InstallOptions {
  // The installation root; the running program's own when absent.
  std::optional<std::string> root;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

Result<void> updater_install_channel(state::App& app, const InstallOptions& options = {});

}  // namespace qv::updates
