#include "telemetry/telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/env.h"
#include "core/guarded.h"
#include "core/regular_file.h"
#include "core/time.h"
#include "storage/storage_paths.h"

namespace qv::telemetry {

namespace {

constexpr const char* kFileName = "quillovox-telemetry.jsonl";
constexpr const char* kTmpFallback = "/tmp/quillovox-telemetry.jsonl";

struct Sink {
  int fd = -1;
  // The path last reported as not a regular file (said once, not per line).
  std::string reported;
};

Guarded<Sink>& sink() {
  static auto* s = new Guarded<Sink>();
  return *s;
}

// Opens the file for appending without creating its folder. The shared
// temporary fallback is never opened through a link. Only a regular file is
// written: a FIFO or a device would hold the caller up (the start included),
// so it is reported on standard error and no line goes there.
void ensure_open(Sink& s, const std::string& path) {
  if (s.fd >= 0) return;
  int flags = O_WRONLY | O_APPEND | O_CREAT;
  if (path == kTmpFallback) flags |= O_NOFOLLOW;
  auto opened = open_regular_fd(AT_FDCWD, path, flags, 0666);
  s.fd = opened.fd;
  if (opened.not_regular && s.reported != path) {
    std::fprintf(
        stderr, "quillovox: the telemetry file %s is not a regular file; no telemetry is written\n",
        path.c_str());
    s.reported = path;
  }
}

}  // namespace

bool telemetry_enabled() {
  return env_flag("QUILLOVOX_TELEMETRY");
}

std::string telemetry_path(const std::optional<std::string>& log_dir, const storage::EnvLookup& env,
                           const storage::EnvLookup& path_env) {
  if (auto v = storage::path_variable(path_env, "QUILLOVOX_TELEMETRY_PATH")) return *v;
  namespace fs = std::filesystem;
  if (log_dir) return (fs::path(*log_dir) / kFileName).string();
  if (auto dir = storage::default_log_dir(env, true)) {
    return (fs::path(*dir) / kFileName).string();
  }
  return kTmpFallback;
}

std::string telemetry_line(const std::string& event, const json& fields, std::uint64_t ts_ms) {
  json line = json::object();
  line["event"] = event;
  line["fields"] = fields;
  line["ts_ms"] = ts_ms;
  return dump(line);
}

void telemetry_record(const std::string& path, const std::string& event, json fields) {
  if (!telemetry_enabled()) return;
  auto guard = sink().lock();  // a poisoned sink is used as it is
  ensure_open(*guard, path);
  if (guard->fd < 0) return;
  std::string text = telemetry_line(event, fields, now_ms()) + "\n";
  ssize_t n = ::write(guard->fd, text.data(), text.size());
  (void)n;  // a failed write drops the line
}

void telemetry_open_at_start(const std::string& path) {
  if (!telemetry_enabled()) return;
  auto guard = sink().lock();
  ensure_open(*guard, path);
}

void telemetry_reset_for_tests() {
  auto guard = sink().lock();
  if (guard->fd >= 0) ::close(guard->fd);
  guard->fd = -1;
}

}  // namespace qv::telemetry
