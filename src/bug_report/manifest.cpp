/*
 * Renders the bundle's JSON documents and writes them to disk. Inventory items record a staged
 * file's path, relative to the staging folder when it lies inside, and its size. Transcription
 * snapshots and the manifest are built as objects from data the bundle gathers, while
 * build_bug_report_manifest reads host and user names from the environment at the moment it runs.
 * write_json_file writes exactly the text json_text produces.
 */
#include "bug_report/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/env.h"
#include "core/text.h"

namespace qv::bug_report {

namespace fs = std::filesystem;

std::string json_text(const json& value) {
  return dump_pretty(value);
}

Result<void> write_json_file(const std::string& path, const json& value) {
  std::string text = json_text(value);
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the document is
  // never written through one; mode 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write may be interrupted or partial; the loop retries on EINTR and otherwise continues
    // from the first byte not yet written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which could overwrite it.
      int err = errno;
      ::close(fd);
      return Err(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Err(std::strerror(errno));
  return Ok();
}

Result<BundleInventoryItem> bundle_inventory_item(const std::string& path,
                                                  const std::string& staging_dir) {
  struct stat st {};
  // stat follows links, so the size recorded is that of the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return Err(std::strerror(errno));
  fs::path p(path);
  fs::path rel = p.lexically_relative(staging_dir);
  // Example: staging "/s" and path "/s/logs/a.log" give "logs/a.log"; a path outside it such as
  // "/t/b.zip" gives "../t/b.zip", whose first element is "..", so the full path is kept instead.
  std::string text = rel.empty() || *rel.begin() == ".." ? p.string() : rel.string();
  // Staged names are slugs; a "\" is an ordinary name character anyway.
  text = utf8_lossy(text);
  return BundleInventoryItem{text, static_cast<std::uint64_t>(st.st_size)};
}

json to_json(const BundleInventoryItem& item) {
  return json{{"path", item.path}, {"sizeBytes", item.size_bytes}};
}

json to_json(const TranscriptionSelectionSnapshot& s) {
  const auto& r = s.row;
  std::optional<std::string> audio_path;
  // An audio path that is empty or only white space is written as null rather than as a blank
  // string.
  if (r.audio_path && !trim_unicode_view(*r.audio_path).empty()) audio_path = r.audio_path;
  return json{{"id", r.id},
              {"includeAudio", s.include_audio},
              {"audioAvailable", s.audio_available},
              {"audioIncluded", s.audio_included},
              {"timestamp", r.timestamp},
              {"durationSeconds", optional_json(r.duration_seconds)},
              {"transcriptionLatencySeconds", optional_json(r.transcription_latency_seconds)},
              {"profileId", optional_json(r.profile_id)},
              {"transcribedText", optional_json(r.transcribed_text)},
              {"expectedTranscription", optional_json(r.expected_transcription)},
              {"primarySttText", optional_json(r.primary_stt_text)},
              {"secondarySttText", optional_json(r.secondary_stt_text)},
              {"sttModelUsed", optional_json(r.stt_model_used)},
              {"windowsUsername", optional_json(r.windows_username)},
              {"syncId", optional_json(r.sync_id)},
              {"syncStatus", optional_json(r.sync_status)},
              {"syncExpiresAt", optional_json(r.sync_expires_at)},
              {"syncSourceDeviceId", optional_json(r.sync_source_device_id)},
              {"syncHasAudio", optional_json(r.sync_has_audio)},
              {"audioPath", optional_json(audio_path)}};
}

json to_json(const std::vector<TranscriptionSelectionSnapshot>& snapshots) {
  json out = json::array();
  for (const auto& s : snapshots) out.push_back(to_json(s));
  return out;
}

namespace {

#if defined(__x86_64__)
constexpr const char* kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "aarch64";
#else
constexpr const char* kBuildArch = "unknown";
#endif

json items_json(const std::vector<BundleInventoryItem>& items) {
  json out = json::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

// The first of the variables that is set and valid text, else null.
json env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = env_text(n)) return *v;
  }
  return nullptr;
}

}  // namespace

json build_bug_report_manifest(const ManifestInput& in) {
  json m = json::object();
  m["schemaVersion"] = kSchemaVersion;
  m["reportId"] = in.report_id;
  m["createdAtUtc"] = in.created_at;
  m["locale"] = in.locale;
  m["summary"] = json{{"title", in.title}, {"description", in.description}};
  // isPackaged is always false in this build.
  m["app"] = json{{"runtimeIdentity", json(platform::to_json(in.identity))},
                  {"isPackaged", false},
                  {"sessionId", in.session_id}};
  // platform is fixed and arch comes from the compiler; hostname, username and osDisplay each take
  // the first listed environment variable that is set, or null.
  m["system"] = json{{"platform", "linux"},
                     {"arch", kBuildArch},
                     {"hostname", env_first({"COMPUTERNAME", "HOSTNAME"})},
                     {"username", env_first({"USERNAME", "USER"})},
                     {"osDisplay", env_first({"OS"})}};
  m["runtimeStoragePaths"] = json(storage::to_json(in.paths));
  m["backend"] = in.backend;
  m["settingsSnapshot"] = in.settings_snapshot;
  m["diagnostics"] = json{{"triggerMappings", in.trigger_mappings},
                          {"audioInput", in.audio_input},
                          {"runtime", in.runtime}};
  m["selectedTranscriptions"] = to_json(in.selected);
  m["attachments"] = json{{"screenshots", items_json(in.attachments.screenshots)},
                          {"audio", items_json(in.attachments.audio)},
                          {"logs", items_json(in.attachments.logs)},
                          {"telemetry", items_json(in.attachments.telemetry)},
                          {"settings", items_json(in.attachments.settings)}};
  return m;
}

}  // namespace qv::bug_report
