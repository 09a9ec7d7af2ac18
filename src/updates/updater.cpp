/*
 * Checks an update channel and installs the release it offers. updater_check_channel builds the
 * channel's manifest URL from the configured endpoint, fetches and reads the manifest into a
 * PendingUpdate, and stores it in the application state's pending_update slot.
 * updater_install_channel takes that entry out and downloads, verifies and installs it through
 * download_and_install, putting it back when installing fails. A check therefore has to run before
 * an install. Download progress reaches the interface as Started, Progress and Finished events.
 */
#include "updates/updater.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/text.h"
#include "qv/build_config.h"
#include "settings/readers.h"
#include "state/app.h"
#include "updates/fetch.h"
#include "updates/minisign.h"

namespace qv::updates {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The scheme of a URL that curl accepts, or the parser's message.
Result<std::string> url_scheme(const std::string& url) {
  // curl's own URL parser decides what counts as a valid URL, so these checks agree with what
  // fetch will accept.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return Err("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Err(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Err("no scheme");
  std::string out = to_lower_ascii(scheme);
  curl_free(scheme);
  return out;
}

Result<void> require_http(const std::string& url) {
  auto scheme = url_scheme(url);
  if (!scheme) return std::move(scheme).take_error();
  if (*scheme != "http" && *scheme != "https") {
    return Err(fmt::format("unsupported URL scheme '{}' in {}", *scheme, url));
  }
  return Ok();
}

// Bounds-checked digit test; num below does no checking of its own and relies on digits having
// passed.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// A JSON null is treated like a missing key: a required field fails, an optional one gives
// nullptr.
Result<const ordered_json*> member(const ordered_json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return Err(fmt::format("missing field `{}`", key));
    return static_cast<const ordered_json*>(nullptr);
  }
  return &*it;
}

Result<std::optional<std::string>> string_member(const ordered_json& obj, const char* key,
                                                 bool required) {
  auto m = member(obj, key, required);
  if (!m) return std::move(m).take_error();
  if (*m == nullptr) return std::optional<std::string>();
  if (!(*m)->is_string()) return Err(fmt::format("`{}` is not a string", key));
  return std::optional<std::string>((*m)->get<std::string>());
}

void emit(state::App& app, const json& payload) {
  app.emit_all(kDownloadEvent, payload);
}

// Downloads, verifies and installs one update under `root`.
Result<void> download_and_install(state::App& app, const PendingUpdate& update,
                                  const std::string& root, std::uint64_t max_bytes) {
  // Key, signature and version are all checked before the lock and any file are created, so bad
  // input leaves nothing on disk.
  auto key = decode_minisign_public_key(app.context().updater.pubkey);
  if (!key) return std::move(key).take_error();
  auto sig = decode_minisign_signature(update.signature);
  if (!sig) return std::move(sig).take_error();
  if (!parse_semver(update.metadata.version))
    return Err(fmt::format("'{}' is not a version", update.metadata.version));

  auto lock = InstallLock::acquire(root);
  if (!lock) return std::move(lock).take_error();
  std::error_code ec;
  // Folder name of the running version taken from the current link; it is empty when the link
  // cannot be read, and then no extra version is kept at cleanup.
  fs::path running = fs::read_symlink(root + "/current", ec).filename();

  auto staged = create_staged_download(root);
  if (!staged) return std::move(staged).take_error();
  // Closes the staged file if still open and deletes it; every failure after staging goes through
  // here.
  auto discard = [&](Error e) -> Result<void> {
    if (staged->fd >= 0) ::close(staged->fd);
    staged->fd = -1;
    ::unlink(staged->path.c_str());
    return e;
  };

  FetchOptions options;
  options.url = update.url;
  options.accept = "application/octet-stream";
  options.max_bytes = max_bytes;
  std::optional<std::uint64_t> announced;
  bool started = false;
  std::optional<std::string> write_error;
  auto fetched = fetch(
      options, [&](std::optional<std::uint64_t> length) { announced = length; },
      [&](const char* data, std::size_t n) {
        // Started goes out with the first body block, after on_head has recorded the announced
        // length.
        if (!started) {
          started = true;
          emit(app, started_event(announced));
        }
        emit(app, progress_event(n));
        std::size_t done = 0;
        // Partial writes are continued and EINTR retried until the whole block is on disk.
        while (done < n) {
          ssize_t w = ::write(staged->fd, data + done, n - done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            write_error = std::strerror(errno);
            // Returning false aborts the transfer; this write error is then reported ahead of
            // fetch's generic message.
            return false;
          }
          done += static_cast<std::size_t>(w);
        }
        return true;
      });
  if (write_error) return discard(Err("cannot write the download: " + *write_error));
  if (!fetched) return discard(std::move(fetched).take_error());
  emit(app, finished_event());
  // close can report delayed write errors, so its result is checked; fd is cleared so discard does
  // not close it a second time.
  if (::close(staged->fd) != 0) {
    staged->fd = -1;
    return discard(Err(std::string("cannot write the download: ") + std::strerror(errno)));
  }
  staged->fd = -1;

  // Nothing of the package is unpacked before it proved to be ours and to be
  // the version the manifest offered.
  if (auto r = verify_minisign_file(*key, *sig, staged->path); !r) {
    return discard(std::move(r).take_error());
  }
  // The version must occur as the word "version:<v>" in the verified trusted comment, so a validly
  // signed package of another version is refused.
  if (!trusted_comment_has_token(*sig, "version:" + update.metadata.version)) {
    return discard(
        Err(fmt::format("the signature is not for version {}", update.metadata.version)));
  }
  if (auto r = install_package(root, staged->path, update.metadata.version); !r) {
    return discard(std::move(r).take_error());
  }
  std::optional<std::string> keep;
  if (!running.empty()) keep = running.string();
  // Keeps the newly installed version and the one that was running; every other version folder is
  // removed.
  remove_leftovers(root, update.metadata.version, keep);
  return Ok();
}

}  // namespace

std::string normalize_update_channel(const std::optional<std::string>& channel) {
  return settings::normalize_update_channel(channel.value_or(""));
}

std::string updater_endpoint_base(const std::string& config_json, const std::string& fallback) {
  auto config = parse_json(config_json);
  if (!config || !config->is_object()) return fallback;
  const json* endpoints = nullptr;
  if (auto p = config->find("plugins"); p != config->end() && p->is_object()) {
    if (auto u = p->find("updater"); u != p->end() && u->is_object()) {
      if (auto e = u->find("endpoints"); e != u->end()) endpoints = &*e;
    }
  }
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->empty() ||
      !(*endpoints)[0].is_string()) {
    return fallback;
  }
  std::string s = strip_trailing_slashes(trim_unicode((*endpoints)[0].get<std::string>()));
  if (s.empty()) return fallback;
  if (ends_with(s, "/stable.json")) return s.substr(0, s.size() - 12);
  if (ends_with(s, "/beta.json")) return s.substr(0, s.size() - 10);
  if (ends_with(s, ".json")) {
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(0, slash);
  }
  return s;
}

Result<std::string> updater_endpoint(const std::string& base, const std::string& channel) {
  std::string endpoint = strip_trailing_slashes(base) + "/" + channel + ".json";
  if (auto scheme = url_scheme(endpoint); !scheme) {
    return Err(fmt::format("Invalid updater endpoint '{}': {}", endpoint, scheme.error()));
  }
  return endpoint;
}

bool allow_any_version_change(const SemVer& current, const SemVer& offered) {
  return !(current == offered);
}

// Validates an RFC 3339 timestamp and rewrites it as date, unpadded hour, minutes, seconds, a
// fraction trimmed of trailing zeros (or "0"), then an offset with ":00" seconds, where Z becomes
// +00:00.
Result<std::string> format_release_date(std::string_view s) {
  const Error bad = Err(fmt::format("invalid RFC 3339 date '{}'", s));
  // The size test requires the 19 date and time characters plus at least one more for the offset.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return bad;
  }
  int year = num(s, 0, 4), month = num(s, 5, 2), day = num(s, 8, 2);
  int hour = num(s, 11, 2), minute = num(s, 14, 2), second = num(s, 17, 2);
  // The day is checked against the real month length, so February 29 passes only in leap years; a
  // second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad;
  }
  std::size_t i = 19;
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return bad;
    // At most 9 fraction digits are kept; extra digits are dropped, not rounded.
    frac = std::string(s.substr(start, std::min<std::size_t>(i - start, 9)));
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (frac.empty()) frac = "0";
  char sign = '+';
  int off_h = 0, off_m = 0;
  // Z must be the last character; the numeric form must be exactly six characters "+hh:mm" ending
  // the string.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2) &&
             s[i + 3] == ':' && digits(s, i + 4, 2)) {
    sign = s[i];
    off_h = num(s, i + 1, 2);
    off_m = num(s, i + 4, 2);
    if (off_h > 23 || off_m > 59) return bad;
  } else {
    return bad;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour,
                     minute, second, frac, sign, off_h, off_m);
}

Result<std::optional<PendingUpdate>> read_release_manifest(std::string_view text,
                                                           const std::string& current,
                                                           bool allow_downgrades) {
  // The one depth-limited parse of outside JSON: a manifest nested past the
  // limit is refused with the reader's text before any tree is built.
  auto parsed = parse_json_text<ordered_json>(text);
  if (!parsed) {
    return Err(parsed.error() == kJsonTooDeep ? std::string(kJsonTooDeep)
                                              : std::string("the release manifest is not JSON"));
  }
  ordered_json manifest = std::move(*parsed);
  if (!manifest.is_object()) return Err("the release manifest is not a JSON object");
  auto version = string_member(manifest, "version", true);
  if (!version) return std::move(version).take_error();
  auto offered = parse_semver(**version);
  if (!offered) return std::move(offered).take_error();
  auto running = parse_semver(current);
  if (!running) return std::move(running).take_error();
  auto notes = string_member(manifest, "notes", false);
  if (!notes) return std::move(notes).take_error();
  auto pub_date = string_member(manifest, "pub_date", false);
  if (!pub_date) return std::move(pub_date).take_error();
  std::optional<std::string> date;
  if (*pub_date) {
    auto d = format_release_date(**pub_date);
    if (!d) return std::move(d).take_error();
    date = *d;
  }
  auto platforms = member(manifest, "platforms", true);
  if (!platforms) return std::move(platforms).take_error();
  if (!(*platforms)->is_object()) return Err("`platforms` is not an object");

  // With allow_downgrades any different version is offered; otherwise only a strictly higher one,
  // so running 1.2.0 is offered nothing for 1.2.0-rc.1.
  bool offer = allow_downgrades ? allow_any_version_change(*running, *offered)
                                : compare_precedence(*offered, *running) > 0;
  // Returning before the platform entry is read means a manifest without this platform is accepted
  // when nothing is offered.
  if (!offer) return std::optional<PendingUpdate>();
  auto entry = member(**platforms, kPlatformKey, false);
  if (!entry) return std::move(entry).take_error();
  if (*entry == nullptr || !(*entry)->is_object()) {
    return Err(fmt::format("the release offers nothing for platform {}", kPlatformKey));
  }
  auto url = string_member(**entry, "url", true);
  if (!url) return std::move(url).take_error();
  // Only http and https download URLs are stored, matching what fetch allows.
  if (auto r = require_http(**url); !r) return std::move(r).take_error();
  auto signature = string_member(**entry, "signature", true);
  if (!signature) return std::move(signature).take_error();

  PendingUpdate u;
  u.metadata.allow_downgrades = allow_downgrades;
  u.metadata.current_version = current;
  u.metadata.version = **version;
  u.metadata.date = date;
  u.metadata.body = *notes;
  u.metadata.raw_json = manifest;
  u.url = **url;
  u.signature = **signature;
  return std::optional<PendingUpdate>(std::move(u));
}

json started_event(std::optional<std::uint64_t> content_length) {
  return json{{"event", "Started"}, {"data", {{"contentLength", optional_json(content_length)}}}};
}
json progress_event(std::uint64_t chunk_length) {
  return json{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}
json finished_event() {
  return json{{"event", "Finished"}};
}

Result<std::optional<UpdaterMetadata>> updater_check_channel(
    state::App& app, const std::optional<std::string>& channel_arg,
    const std::optional<bool>& allow_arg) {
  std::string channel = normalize_update_channel(channel_arg);
  bool allow_downgrades = allow_arg.value_or(false);
  std::string fallback = std::string(build::kReleaseHost) + "/quillovox/updates";
  auto endpoint =
      updater_endpoint(updater_endpoint_base(app.context().config_json, fallback), channel);
  if (!endpoint) return std::move(endpoint).take_error();
  // updater_endpoint only proved the URL parses; this adds the http or https rule.
  if (auto r = require_http(*endpoint); !r) {
    return Err("Failed to configure updater endpoint: " + r.error());
  }
  // The key and running version are checked now so a misconfigured updater fails before any
  // network request.
  if (auto key = decode_minisign_public_key(app.context().updater.pubkey); !key) {
    return Err("Failed to create updater: " + key.error());
  }
  if (auto v = parse_semver(app.context().version); !v) {
    return Err("Failed to create updater: " + v.error());
  }

  FetchOptions options;
  options.url = *endpoint;
  options.accept = "application/json";
  options.total_timeout_secs = kManifestTimeoutSecs;
  options.max_bytes = kMaxManifestBytes;
  auto text = fetch_text(options);
  if (!text) return Err("Failed to check updates: " + text.error());
  auto found = read_release_manifest(*text, app.context().version, allow_downgrades);
  if (!found) return Err("Failed to check updates: " + found.error());

  auto state = app.state();
  if (!state) return Err("application state not ready");
  auto slot = state->pending_update.lock_or("pending_update lock poisoned");
  if (!slot) return std::move(slot).take_error();
  // A check that finds nothing clears any pending update from an earlier check.
  if (!*found) {
    **slot = std::nullopt;
    return std::optional<UpdaterMetadata>();
  }
  (*found)->metadata.channel = channel;
  // Copied before the move, since the slot then owns the PendingUpdate.
  UpdaterMetadata meta = (*found)->metadata;
  **slot = std::move(*found);
  return std::optional<UpdaterMetadata>(std::move(meta));
}

Result<void> updater_install_channel(state::App& app, const InstallOptions& options) {
  auto state = app.state();
  if (!state) return Err("application state not ready");
  std::optional<PendingUpdate> update;
  {
    auto slot = state->pending_update.lock_or("pending_update lock poisoned");
    if (!slot) return std::move(slot).take_error();
    // Taking the entry out under the lock means two concurrent installs cannot both get it, and
    // the lock is released before the long download.
    update = std::exchange(**slot, std::nullopt);
  }
  if (!update) return Err("No pending update. Run an update check first.");

  Result<void> done = Ok();
  // An explicit root in the options overrides the one detected from the running executable.
  Result<std::string> root =
      options.root ? Result<std::string>(*options.root) : installation_root_of_self();
  if (!root) {
    done = std::move(root).take_error();
  } else {
    done = download_and_install(app, *update, *root, options.max_package_bytes);
  }
  if (done) return Ok();

  // Kept for a retry without a new check.
  auto slot = state->pending_update.lock_or("pending_update lock poisoned");
  if (!slot) return std::move(slot).take_error();
  **slot = std::move(update);
  return Err("Failed to install update: " + done.error());
}

}  // namespace qv::updates
