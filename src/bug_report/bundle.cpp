/*
 * Builds a bug-report ZIP and the mail text that goes with it. create_bug_report_bundle checks the
 * title and description first. It then makes a new owner-only staging folder in the temp directory
 * and records the application, settings and service identity. Screenshots, selected transcriptions
 * with their recordings, log tails, the telemetry tail and a settings copy without the API key are
 * staged into that folder. A runtime snapshot is taken after that, then the manifest and report
 * texts are written and the folder is zipped. The Staging value is passed through every step and
 * collects the inventory lists and warnings. The manifest is written only after all staging steps,
 * so its lists are complete.
 */
#include "bug_report/bundle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>

#include "audio/capture.h"
#include "backend/client.h"
#include "backend/config.h"
#include "backend/service_info.h"
#include "bug_report/manifest.h"
#include "bug_report/zip.h"
#include "core/base64.h"
#include "core/env.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "desktop/injection.h"
#include "history/query.h"
#include "history/settings.h"
#include "platform/identity.h"
#include "settings/readers.h"
#include "speechmike/callbacks.h"
#include "state/app.h"
#include "workflow/recording_state.h"

namespace qv::bug_report {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so it must come straight after the failing system call,
// before anything else can change errno.
Error os_error() {
  return Err(std::strerror(errno));
}

// A single write may take only part of the buffer, so this loops until everything is written. For
// example, with size 100, a first write of 60 bytes is followed by a write of the last 40 from
// data + 60. EINTR retries the call; any other failure stops with the errno text.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// A new file in the staging folder (owner-only; a link is never followed).
Result<int> create_staged(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_TRUNC
  // empties an existing file of that name. Mode 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error();
  return fd;
}

Result<void> write_staged(const std::string& path, std::string_view bytes) {
  auto fd = create_staged(path);
  if (!fd) return std::move(fd).take_error();
  // The OwnedFd closes the descriptor on an early return after a failed write.
  OwnedFd out(*fd);
  if (auto r = write_all(out.fd, bytes.data(), bytes.size()); !r) return r;
  // The descriptor is released from the guard and closed here, so that a failing close is returned
  // as an error rather than lost in a destructor.
  if (::close(out.release()) != 0) return os_error();
  return Ok();
}

// Copies from `in` (at its current offset) to `dest` until the end. False,
// with nothing left at `dest`, when the source cannot be read: the item is
// then unavailable. An error is a failure to write the staged copy.
Result<bool> copy_fd_to(int in, const std::string& dest) {
  auto fd = create_staged(dest);
  if (!fd) return std::move(fd).take_error();
  OwnedFd out(*fd);
  // The buffer holds 1 << 16 = 65536 bytes.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read failure removes the partial copy and reports false instead of an error. The guard
    // still closes the output descriptor after the unlink.
    if (n < 0) {
      ::unlink(dest.c_str());
      return false;
    }
    // A zero-byte read means end of file, which is the only normal way out of the loop.
    if (n == 0) break;
    if (auto r = write_all(out.fd, buf.data(), static_cast<std::size_t>(n)); !r) {
      return std::move(r).take_error();
    }
  }
  if (::close(out.release()) != 0) return os_error();
  return true;
}

// The last `limit` bytes of the open file `in` of `size` bytes, to `dest`.
Result<bool> copy_tail_to(int in, std::uint64_t size, const std::string& dest,
                          std::uint64_t limit) {
  // When the file is larger than the limit, reading starts limit bytes before the recorded size.
  // For example, size 1000 and limit 300 start at offset 700. A failing seek counts as an
  // unavailable item (false). When the file is within the limit, the copy starts from the offset
  // the descriptor already has.
  if (size > limit && ::lseek(in, static_cast<off_t>(size - limit), SEEK_SET) < 0) return false;
  return copy_fd_to(in, dest);
}

// The settings file's text (through a link, as the store reads it), or why
// there is none: not a regular file once opened, or the errno of the open or
// read that failed.
struct SettingsCopy {
  // Set only when the whole file was read.
  std::optional<std::string> text;
  // Comes from open_regular_fd: the opened object was not a regular file.
  bool not_regular = false;
  // The errno of the failing open or read; zero on success.
  int error = 0;
};
SettingsCopy read_settings_copy(const std::string& path) {
  // No O_NOFOLLOW here, so a link to the store file is followed.
  auto opened = open_regular_fd(AT_FDCWD, path, O_RDONLY);
  if (!opened.ok()) return {std::nullopt, opened.not_regular, opened.error};
  OwnedFd in(opened.fd);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // errno is copied into the result right away, before the guard's close can change it.
    if (n < 0) return {std::nullopt, false, errno};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return {std::move(text), false, 0};
}

// A settings file that could not be had: only a name that leads nowhere
// "does not exist"; anything else says what the system reported.
std::string unreadable_settings_warning(const std::string& path, int err) {
  // ENOTDIR also counts as missing, because a path component that is not a folder means the name
  // leads nowhere.
  if (err == ENOENT || err == ENOTDIR) {
    return fmt::format("Settings store file does not exist: {}", path);
  }
  return fmt::format("Settings store file could not be read: {}: {}", path, os_error_text(err));
}

}  // namespace

namespace {

Result<void> make_dir(const fs::path& dir) {
  // An existing entry of that name counts as success, so a subfolder can be asked for more than
  // once.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error();
  return Ok();
}

// A name as text, or none when it is not valid UTF-8.
std::optional<std::string> name_text(const fs::path& p) {
  // Only the last path component is checked and returned.
  std::string s = p.filename().string();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// stat follows links, so a link to a regular file counts as one.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string bool_text(bool b) {
  return b ? "true" : "false";
}

// Always yields the same four keys. A member is null when it is absent or has the wrong type, and
// every member is null when info is not an object. An unsigned integer above INT64_MAX, such as
// 2^63, also becomes null rather than wrapping to a negative number. Calling this with nullptr
// gives the all-null default that ServiceIdentity starts from.
json client_info_snapshot(const json& info) {
  auto int_member = [&](const char* key) -> json {
    if (!info.is_object()) return nullptr;
    auto it = info.find(key);
    if (it == info.end() || !it->is_number_integer()) return nullptr;
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return nullptr;
    }
    return it->get<std::int64_t>();
  };
  auto str_member = [&](const char* key) -> json {
    if (!info.is_object()) return nullptr;
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return nullptr;
    return *it;
  };
  return json{{"clientId", int_member("client_id")},
              {"clientName", str_member("client_name")},
              {"maxDevices", int_member("max_devices")},
              {"keyExpiry", str_member("key_expiry")}};
}

// Prefers "version" and falls back to "git_ref". Anything else, including the {"error": ...}
// object that service_identity stores on failure, gives "unknown".
std::string backend_version_text(const json& version) {
  if (version.is_object()) {
    if (auto it = version.find("version"); it != version.end() && it->is_string())
      return it->get<std::string>();
    if (auto it = version.find("git_ref"); it != version.end() && it->is_string())
      return it->get<std::string>();
  }
  return "unknown";
}

json profile_map_json(const settings::ProfileMap& map) {
  json out = json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// An absent id becomes a JSON null, so the key is still present in the manifest.
json optional_id(const std::optional<std::uint64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

// Keeps ASCII letters, digits, '-', '.' and '_', and turns each Unicode space into '-'. All other
// code points are dropped. Leading and trailing '-' are stripped first, then '.'. For example, "
// My Report.png " becomes "-My-Report.png-" and then "My-Report.png". Because of that order, ".-a"
// ends up as "-a".
std::optional<std::string> file_name_slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = utf8_code_point_at(text, i);
    // A zero length is treated as an undecodable byte. It is skipped on its own, so the loop
    // always moves forward.
    if (n == 0) {
      ++i;
      continue;
    }
    i += n;
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
        cp == '-' || cp == '.' || cp == '_') {
      out += static_cast<char>(cp);
    } else if (is_unicode_space(cp)) {
      out += '-';
    }
  }
  auto strip = [](std::string& s, char c) {
    std::size_t b = s.find_first_not_of(c);
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of(c) - b + 1);
  };
  strip(out, '-');
  strip(out, '.');
  // Empty means nothing usable was left, and callers then choose their own fallback name.
  if (out.empty()) return std::nullopt;
  return out;
}

// A non-empty TMPDIR is made absolute against the working directory. If that fails, it is used as
// written. Without TMPDIR the folder is "/tmp".
fs::path system_temp_dir() {
  if (auto t = env_raw("TMPDIR"); t && !t->empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(*t, ec);
    return ec ? fs::path(*t) : abs;
  }
  return "/tmp";
}

// Lists only the regular files directly in dir. symlink_status is used, so a link is never taken
// for a regular file. A file whose time cannot be read gets the system clock's epoch, which puts
// it last in a newest-first sort. An iteration error ends the loop and returns what was found up
// to then.
std::vector<std::pair<fs::path, fs::file_time_type>> scan_files_with_mtime(const fs::path& dir) {
  std::vector<std::pair<fs::path, fs::file_time_type>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (st.type() != fs::file_type::regular) continue;
    auto mtime = it->last_write_time(ec);
    if (ec) {
      ec.clear();
      mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    }
    out.emplace_back(it->path(), mtime);
  }
  return out;
}

// An open that fails, hits a link (O_NOFOLLOW) or finds no regular file gives false, not an error.
// Only a failure to write the copy is an error.
Result<bool> read_file_tail(const std::string& source, const std::string& dest,
                            std::uint64_t limit) {
  auto opened = open_regular_fd(AT_FDCWD, source, O_RDONLY | O_NOFOLLOW);
  if (!opened.ok()) return false;
  OwnedFd in(opened.fd);
  return copy_tail_to(in.fd, opened.size, dest, limit);
}

// When the name is already taken, a counter from 2 is put before the extension. With "a.log"
// taken, the result is "a-2.log", then "a-3.log". A name with no dot, or with only a leading dot
// such as ".env", gets the suffix at the end: ".env-2". The chosen name is added to taken.
std::string unique_file_name(std::set<std::string>& taken, const std::string& name) {
  std::string candidate = name;
  if (taken.count(candidate) > 0) {
    std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2; taken.count(candidate) > 0; ++n)
      candidate = fmt::format("{}-{}{}", stem, n, ext);
  }
  taken.insert(candidate);
  return candidate;
}

// The extension comes from the trimmed, lowercased MIME type and is "bin" for any type not listed.
// The stem is the slugged file name, or "screenshot-<n>" when none is left. When the stem already
// ends in that extension in any case, it is kept as is. So "Shot 1.PNG" with image/png stays
// "Shot-1.PNG", while "photo.jpeg" with image/jpeg becomes "photo.jpeg.jpg".
std::string screenshot_file_name(const std::string& filename, const std::string& mime_type,
                                 std::size_t n) {
  std::string mime = to_lower_ascii(trim_unicode_view(mime_type));
  std::string ext = "bin";
  if (mime == "image/png") {
    ext = "png";
  } else if (mime == "image/jpeg" || mime == "image/jpg") {
    ext = "jpg";
  } else if (mime == "image/webp") {
    ext = "webp";
  } else if (mime == "image/gif") {
    ext = "gif";
  }
  std::string stem = file_name_slug(filename).value_or(fmt::format("screenshot-{}", n));
  std::size_t dot = stem.rfind('.');
  if (dot != std::string::npos && to_lower_ascii(stem.substr(dot + 1)) == ext) return stem;
  return stem + "." + ext;
}

// The test is strictly greater than, so a size exactly equal to the limit passes.
Result<void> check_bundle_size(std::uint64_t size, std::uint64_t limit) {
  if (size > limit) {
    return Err(fmt::format(
        "Bug report bundle is too large ({} bytes). Remove audio samples or screenshots and try "
        "again.",
        size));
  }
  return Ok();
}

namespace {

// The report's own words and identity, fixed before anything is staged.
struct ReportHeader {
  // A fresh UUID v4. It also names the staging folder and the ZIP file.
  std::string report_id;
  // The creation time as RFC 3339 text in UTC.
  std::string created_at;
  std::string title;
  std::string description;
  std::string locale;
};

// The staging folder of one report, what the steps have put into it and
// what they warn of.
struct Staging {
  fs::path dir;
  // The folder as text, passed to the inventory builder and the ZIP writer.
  std::string dir_text;
  AttachmentLists lists;
  // Problems that leave an item out without failing the whole report.
  std::vector<std::string> warnings;

  // Lists a staged file among the attachments of its kind.
  Result<void> inventory(const fs::path& p, std::vector<BundleInventoryItem>& list) const {
    // The item is built from the staged path together with the staging folder text.
    auto item = bundle_inventory_item(p.string(), dir_text);
    if (!item) return std::move(item).take_error();
    list.push_back(std::move(*item));
    return Ok();
  }
};

// The staging folder: new, owner-only; an existing one (which someone else
// may have planted) is never reused or removed.
Result<void> make_staging_folder(const fs::path& tmp, const fs::path& staging) {
  // create_directories accepts a temp directory that already exists. The plain mkdir gives no such
  // leeway, so a staging folder that already exists fails the report.
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return Err(ec.message());
  if (::mkdir(staging.c_str(), 0700) != 0) return os_error();
  return Ok();
}

// What the manifest describes of the application.
struct AppSnapshot {
  platform::RuntimeIdentity identity;
  storage::RuntimeStoragePaths paths;  // with the log folder resolved
  backend::BackendConfig config;
  // Only records whether a key is present; the key itself is not stored here.
  bool api_key_present = false;
  // May be null when the application cannot open its store. The readers below are then passed a
  // null pointer.
  std::shared_ptr<settings::Store> store;
  json settings;
};

// A log folder setting that is blank after trimming is replaced by the application's default log
// folder. A non-blank one is stored trimmed, and it is the folder stage_logs reads from.
AppSnapshot take_app_snapshot(state::App& app, const state::AppState& state) {
  AppSnapshot out;
  out.identity = platform::runtime_identity(state.app_version);
  out.paths = app.paths();
  std::optional<std::string>& log_dir = out.paths.log_dir;
  if (log_dir && !trim_unicode_view(*log_dir).empty()) {
    log_dir = trim_unicode(*log_dir);
  } else {
    log_dir = app.default_log_dir();
  }
  out.config = backend::load_backend_config_from_app(app);
  out.api_key_present = !trim_unicode_view(out.config.api_key).empty();
  auto opened = app.store();
  out.store = opened ? *opened : nullptr;
  settings::Store* store = out.store.get();
  out.settings =
      json{{"history", json(jr::to_ordered_json(history::read_history_settings(store)))},
           {"sync", json(jr::to_ordered_json(history::read_sync_settings(store)))},
           {"advanced", json(jr::to_ordered_json(desktop::load_advanced_settings(store)))},
           {"recording", json(jr::to_ordered_json(settings::read_recording_settings(store)))},
           {"startup", json(jr::to_ordered_json(settings::read_startup_settings(store)))},
           {"updateChannel", settings::read_update_settings(store).channel},
           {"syncLastPullAt", optional_json(settings::read_sync_last_pull_at(store))}};
  return out;
}

// The service's identity, asked on a copy of the client.
struct ServiceIdentity {
  json version;
  // Starts with every member null, which stays in place when client info cannot be fetched.
  json client_info = client_info_snapshot(nullptr);
};

// In mock mode, or when no client can be copied, the mock version is used and no request is made.
// A failing version request is stored as {"error": text} instead of failing the report. A failing
// client-info request leaves the null members as they are.
ServiceIdentity service_identity(state::AppState& state) {
  ServiceIdentity out;
  std::optional<backend::BackendClient> client;
  if (auto c = backend::copy_backend_client(state)) client = std::move(*c);
  if (state.mock_backend || !client) {
    out.version = json(backend::mock_backend_version());
  } else {
    auto v = backend::get_backend_version(*client);
    out.version = v ? json(*v) : json{{"error", backend::backend_error_display(v.error())}};
    auto info = backend::get_client_info(*client);
    if (info) out.client_info = client_info_snapshot(json(*info));
  }
  return out;
}

using SelectedRows = std::map<std::int64_t, history::HistoryRecord>;

// The selected rows among the newest ones.
Result<SelectedRows> selected_rows(
    const storage::HistoryFiles& files,
    const std::vector<BugReportSelectedTranscriptionInput>& selected) {
  // Only the newest kSelectableHistoryRows rows, from offset 0, are searched. A selected id
  // outside that range is missing from the map and later gets a "not found" warning. Repeated ids
  // collapse into one entry, because the set and the map are keyed by id.
  SelectedRows rows;
  if (selected.empty()) return rows;
  history::HistoryFilters filters;
  filters.limit = kSelectableHistoryRows;
  filters.offset = 0;
  auto listed = history::query_history(files, filters);
  if (!listed) return std::move(listed).take_error();
  std::set<std::int64_t> wanted;
  for (const auto& s : selected) wanted.insert(s.id);
  for (auto& r : *listed) {
    // The row can be moved out, because the query result is not used after this loop.
    if (wanted.count(r.id) > 0) rows.emplace(r.id, std::move(r));
  }
  return rows;
}

// The screenshots folder is made only when there are images. n counts from 1 and is used in the
// warning and in the fallback name. An invalid base64 payload fails the whole report, while a
// wrong declared size only adds a warning.
Result<void> stage_screenshots(Staging& staging, const std::vector<BugReportImageInput>& images) {
  if (images.empty()) return Ok();
  fs::path dir = staging.dir / "screenshots";
  if (auto r = make_dir(dir); !r) return r;
  std::set<std::string> taken;
  std::size_t n = 0;
  for (const auto& image : images) {
    ++n;
    auto bytes = base64_decode_strict(image.bytes_base64);
    if (!bytes) return Err("Invalid screenshot payload: " + bytes.error());
    if (image.size_bytes && *image.size_bytes != bytes->size()) {
      staging.warnings.push_back(
          fmt::format("Screenshot {} declared size {} but decoded to {} bytes.", n,
                      *image.size_bytes, bytes->size()));
    }
    fs::path dest =
        dir / unique_file_name(taken, screenshot_file_name(image.filename, image.mime_type, n));
    if (auto r = write_staged(dest.string(), *bytes); !r) return r;
    if (auto r = staging.inventory(dest, staging.lists.screenshots); !r) return r;
  }
  return Ok();
}

// The recordings staged under audio/: one chosen twice is copied once and
// listed twice.
class RecordingCopies {
 public:
  explicit RecordingCopies(fs::path dir) : dir_(std::move(dir)) {}

  // The staged copy of a recording (the user chose it, so a link is
  // followed), or none when it cannot be read.
  Result<std::optional<fs::path>> stage(const std::string& recording, std::int64_t id) {
    // Entries are keyed by the exact path text. Choosing the same recording again returns the
    // first copy, and the caller lists it again.
    if (auto it = copied_.find(recording); it != copied_.end()) {
      return std::optional<fs::path>(it->second);
    }
    auto opened = open_regular_fd(AT_FDCWD, recording, O_RDONLY);
    // A recording that cannot be opened, or is not a regular file, is reported as missing (an
    // empty value), not as an error.
    if (!opened.ok()) return std::optional<fs::path>();
    OwnedFd source(opened.fd);
    // The audio folder is created only once some recording has actually opened.
    if (auto r = make_dir(dir_); !r) return std::move(r).take_error();
    fs::path src(recording);
    std::string base = fmt::format("history-{}", id);
    std::string stem_text = src.stem().string();
    // The stem is used only when it is valid UTF-8 and not empty, and the slug falls back to
    // "history-<id>". For example, "/rec/Take 3.wav" with id 42 gives "Take-3.wav". "/rec/日本.wav"
    // leaves an empty slug and gives "history-42.wav".
    std::string name =
        file_name_slug(is_valid_utf8(stem_text) && !stem_text.empty() ? stem_text : base)
            .value_or(base);
    std::string ext_text = src.extension().string();
    // extension() includes the leading dot, which is dropped before slugging.
    if (!ext_text.empty()) ext_text.erase(0, 1);
    std::string ext =
        is_valid_utf8(ext_text) ? file_name_slug(trim_unicode(ext_text)).value_or("bin") : "bin";
    fs::path dest = dir_ / unique_file_name(taken_, name + "." + ext);
    auto copied_ok = copy_fd_to(source.fd, dest.string());
    if (!copied_ok) return std::move(copied_ok).take_error();
    // A failed read is not cached, so choosing the same recording again tries the copy again.
    if (!*copied_ok) return std::optional<fs::path>();
    copied_.emplace(recording, dest);
    return std::optional<fs::path>(dest);
  }

 private:
  fs::path dir_;
  std::set<std::string> taken_;
  std::map<std::string, fs::path> copied_;
};

// The selected transcriptions and, where asked for, their recordings.
Result<std::vector<TranscriptionSelectionSnapshot>> stage_transcriptions(
    Staging& staging, const std::vector<BugReportSelectedTranscriptionInput>& selected,
    const SelectedRows& rows) {
  std::vector<TranscriptionSelectionSnapshot> snapshots;
  fs::path dir = staging.dir / "transcriptions";
  // The folder and selected.json are always written, even when nothing was selected; the file then
  // holds an empty list.
  if (auto r = make_dir(dir); !r) return std::move(r).take_error();
  RecordingCopies recordings(staging.dir / "audio");
  for (const auto& sel : selected) {
    auto row = rows.find(sel.id);
    if (row == rows.end()) {
      staging.warnings.push_back(
          fmt::format("Selected transcription {} was not found in local history.", sel.id));
      continue;
    }
    // The row and the user's request are recorded. Both audio flags start cleared and are set
    // below.
    TranscriptionSelectionSnapshot snap{row->second, sel.include_audio, false, false};
    std::optional<std::string> recording;
    // A blank audio path counts as no recording, so the availability flag stays cleared.
    if (row->second.audio_path && !trim_unicode_view(*row->second.audio_path).empty()) {
      recording = row->second.audio_path;
    }
    if (recording) {
      // Only a regular file counts: a FIFO or a folder is not a recording.
      snap.audio_available = is_regular_file(*recording);
      if (sel.include_audio) {
        auto staged = recordings.stage(*recording, sel.id);
        // Only a failure to write the staged copy ends the report. A recording that cannot be read
        // takes the branch below.
        if (!staged) return std::move(staged).take_error();
        if (*staged) {
          if (auto r = staging.inventory(**staged, staging.lists.audio); !r) {
            return std::move(r).take_error();
          }
          snap.audio_included = true;
        } else {
          // Gone, or not a file that can be read: only this recording is lost.
          snap.audio_available = false;
          staging.warnings.push_back(fmt::format(
              "Audio for transcription {} was requested but is not available locally.", sel.id));
        }
      }
    }
    snapshots.push_back(std::move(snap));
  }
  if (auto r = write_json_file((dir / "selected.json").string(), to_json(snapshots)); !r) {
    return std::move(r).take_error();
  }
  return snapshots;
}

// The tails of the newest log files.
Result<void> stage_logs(Staging& staging, const std::optional<std::string>& log_dir) {
  // With no log folder set, nothing is staged and no warning is given.
  if (!log_dir) return Ok();
  if (!path_exists(*log_dir)) {
    staging.warnings.push_back(fmt::format("Log directory does not exist: {}", *log_dir));
    return Ok();
  }
  fs::path dir = staging.dir / "logs";
  if (auto r = make_dir(dir); !r) return r;
  std::error_code ec;
  // This probe turns a folder that cannot be listed into an error. Without it,
  // scan_files_with_mtime would quietly return an empty list. The logs subfolder has already been
  // created at this point.
  fs::directory_iterator probe(*log_dir, ec);
  if (ec) return Err(ec.message());
  auto files = scan_files_with_mtime(*log_dir);
  // Newest first. The stable sort keeps directory order among equal times. Only the first
  // kMaxLogFiles files are kept.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (files.size() > kMaxLogFiles) files.resize(kMaxLogFiles);
  std::set<std::string> taken;
  for (const auto& [path, mtime] : files) {
    // A name that is not UTF-8, or that slugs to nothing, becomes "app.log". Repeats become
    // "app-2.log" and so on.
    std::string name = file_name_slug(name_text(path).value_or("app.log")).value_or("app.log");
    fs::path dest = dir / unique_file_name(taken, name);
    auto staged = read_file_tail(path.string(), dest.string(), kLogTailBytes);
    if (!staged) return std::move(staged).take_error();
    if (!*staged) continue;  // unreadable: only this file is left out
    if (auto r = staging.inventory(dest, staging.lists.logs); !r) return r;
  }
  return Ok();
}

// The telemetry tail: a file that cannot be read (a link, a FIFO) counts as
// no file.
Result<void> stage_telemetry(Staging& staging, const std::string& source) {
  // A missing, linked or non-regular file gives no telemetry folder and no warning. The folder is
  // made only after the open succeeds.
  auto opened = open_regular_fd(AT_FDCWD, source, O_RDONLY | O_NOFOLLOW);
  if (!opened.ok()) return Ok();
  OwnedFd in(opened.fd);
  fs::path dir = staging.dir / "telemetry";
  if (auto r = make_dir(dir); !r) return r;
  std::string name =
      file_name_slug(name_text(source).value_or("")).value_or("quillovox-telemetry.jsonl");
  fs::path dest = dir / name;
  auto staged = copy_tail_to(in.fd, opened.size, dest.string(), kTelemetryTailBytes);
  if (!staged) return std::move(staged).take_error();
  if (!*staged) return Ok();
  if (auto r = staging.inventory(dest, staging.lists.telemetry); !r) return r;
  // Compares the size taken at open with the tail limit. The wording of the warning is fixed text.
  if (opened.size > kTelemetryTailBytes) {
    staging.warnings.push_back("Telemetry file was truncated to the most recent 512 KiB.");
  }
  return Ok();
}

// The settings file, never with the API key.
Result<void> stage_settings_copy(Staging& staging, const std::string& store_path_setting) {
  // Each problem finding or reading the store file becomes a warning and returns Ok. The report
  // goes on without the settings copy.
  std::string store_path = trim_unicode(store_path_setting);
  struct stat st {};
  if (store_path.empty()) {
    staging.warnings.push_back("Settings store path is empty.");
    return Ok();
  }
  // stat follows links, as the store does when it reads the file.
  if (::stat(store_path.c_str(), &st) != 0) {
    staging.warnings.push_back(unreadable_settings_warning(store_path, errno));
    return Ok();
  }
  if (!S_ISREG(st.st_mode)) {
    staging.warnings.push_back(fmt::format("Settings store path is not a file: {}", store_path));
    return Ok();
  }
  // The file is opened again after stat, and read_settings_copy checks again that it is a regular
  // file. A swap between the two steps is caught there.
  auto content = read_settings_copy(store_path);
  if (!content.text) {
    // Swapped for something else, or unreadable: only the copy is lost.
    staging.warnings.push_back(
        content.not_regular ? fmt::format("Settings store path is not a file: {}", store_path)
                            : unreadable_settings_warning(store_path, content.error));
    return Ok();
  }
  auto parsed = parse_json(*content.text);
  bool is_object = parsed && parsed->is_object();
  // Text that cannot be parsed into an object cannot have the key removed. If it contains
  // "api_key" anywhere, the whole file is held back.
  if (!is_object && content.text->find("api_key") != std::string::npos) {
    staging.warnings.push_back(
        "Settings store file was not attached: it is not a JSON object and may hold an API key.");
    return Ok();
  }
  fs::path dir = staging.dir / "settings";
  if (auto r = make_dir(dir); !r) return r;
  std::optional<std::string> own = name_text(store_path);
  std::string name = file_name_slug(own.value_or("")).value_or("quillovox-store.json");
  fs::path dest = dir / name;
  Result<void> written = Ok();
  // For an object, the top-level api_key member is erased and the object is written out again as
  // JSON. Any other text is copied byte for byte.
  if (is_object && parsed->contains("api_key")) {
    parsed->erase("api_key");
    written = write_json_file(dest.string(), *parsed);
  } else {
    written = write_staged(dest.string(), *content.text);
  }
  if (!written) return written;
  // Listed only after the write succeeded.
  return staging.inventory(dest, staging.lists.settings);
}

// Trigger, device and runtime state, read after the attachments.
struct RuntimeSnapshot {
  json trigger_mappings;
  json audio_input;
  json runtime;
};

RuntimeSnapshot take_runtime_snapshot(state::App& app, state::AppState& state,
                                      settings::Store* store) {
  RuntimeSnapshot out;
  // The backend config is loaded again here, so the profile ids show the moment of this call
  // rather than the earlier snapshot.
  backend::BackendConfig again = backend::load_backend_config_from_app(app);
  out.trigger_mappings =
      json{{"speechmikeProfileMap", profile_map_json(settings::read_speechmike_profile_map(store))},
           {"doubleTapProfileMap", profile_map_json(settings::read_double_tap_profile_map(store))},
           {"keyboardHotkeys", json(settings::read_hotkeys(store))},
           {"voiceProfileId", optional_id(again.voice_profile_id)},
           {"dualProfileId", optional_id(again.dual_profile_id)},
           {"textActionProfileId", optional_id(again.text_action_profile_id)}};
  std::vector<std::string> devices = audio::list_audio_input_devices();
  // Sorting and dropping neighbours removes repeated device names. hasAnyInputDevice is based on
  // the list after duplicates are removed.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  out.audio_input = json{{"selectedDevice", optional_json(audio::read_audio_input_device(store))},
                         {"availableDevices", devices},
                         {"hasAnyInputDevice", !devices.empty()}};
  std::string recording_state = "unknown";
  {
    // A poisoned lock leaves the state as "unknown" rather than failing the report.
    auto guard = state.recording_state.lock();
    if (!guard.poisoned()) recording_state = workflow::recording_state_name(*guard);
  }
  out.runtime = json{{"speechmikeConnected", speechmike::speechmike_connected(state)},
                     {"recordingState", recording_state}};
  return out;
}

std::string mail_subject(const ReportHeader& header, const AppSnapshot& app,
                         const ServiceIdentity& service) {
  // The app version is trimmed. The backend part comes from backend_version_text, so a failed
  // version request shows "unknown".
  return fmt::format("[Quillovox Desktop][Bug] {} | app {} | backend {}", header.title,
                     trim_unicode(app.identity.app_version), backend_version_text(service.version));
}

Result<void> write_manifest(const Staging& staging, const ReportHeader& header,
                            const state::AppState& state, const AppSnapshot& app,
                            const ServiceIdentity& service, const RuntimeSnapshot& runtime,
                            const std::vector<TranscriptionSelectionSnapshot>& snapshots) {
  const backend::BackendConfig& config = app.config;
  // The fields are positional and must follow ManifestInput's order. Only a presence flag stands
  // for the API key.
  ManifestInput manifest{header.report_id,
                         header.created_at,
                         header.title,
                         header.description,
                         header.locale,
                         app.identity,
                         state.session_id,
                         app.paths,
                         json{{"baseUrl", config.base_url},
                              {"version", service.version},
                              {"clientInfo", service.client_info},
                              {"deviceId", optional_json(config.device_id)},
                              {"devicePlatform", optional_json(config.device_platform)},
                              {"deviceLabel", optional_json(config.device_label)},
                              {"apiKeyPresent", app.api_key_present},
                              {"apiKeyStorageMode", "keychain"}},
                         app.settings,
                         runtime.trigger_mappings,
                         runtime.audio_input,
                         runtime.runtime,
                         snapshots,
                         staging.lists};
  // Called after every staging step, so staging.lists includes all attachments.
  return write_json_file((staging.dir / "manifest.json").string(),
                         build_bug_report_manifest(manifest));
}

// The description as given, and the Markdown summary.
Result<void> write_report_texts(const Staging& staging, const ReportHeader& header,
                                const std::vector<TranscriptionSelectionSnapshot>& snapshots) {
  // The description is written as trimmed, with one newline added.
  if (auto r =
          write_staged((staging.dir / "user_description.txt").string(), header.description + "\n");
      !r) {
    return r;
  }
  // report.md gives the title, time and count, then one line per snapshot. Each line shows whether
  // its audio was included and whether it was requested.
  std::string report = fmt::format(
      "# Quillovox Desktop Bug Report\n\n- Title: {}\n- Created at (UTC): {}\n- Selected "
      "transcriptions: {}\n\n## Description\n\n{}\n",
      header.title, header.created_at, snapshots.size(), header.description);
  if (!snapshots.empty()) {
    report += "\n## Selected Transcriptions\n\n";
    for (const auto& s : snapshots) {
      report +=
          fmt::format("- #{} | {} | audio included: {} | audio requested: {}\n", s.row.id,
                      s.row.timestamp, bool_text(s.audio_included), bool_text(s.include_audio));
    }
  }
  return write_staged((staging.dir / "report.md").string(), report);
}

// The mail body with its machine-readable summary.
std::string mail_body(const ReportHeader& header,
                      const std::vector<TranscriptionSelectionSnapshot>& snapshots) {
  // Ids are written as strings in the summary.
  json ids = json::array();
  for (const auto& s : snapshots) ids.push_back(std::to_string(s.row.id));
  json summary{{"schemaVersion", kSchemaVersion},
               {"reportId", header.report_id},
               {"createdAtUtc", header.created_at},
               {"title", header.title},
               {"description", header.description},
               {"selectedTranscriptionIds", ids},
               {"selectedTranscriptionCount", snapshots.size()}};
  // The JSON summary sits between the [QUILLOVOX_BUG_REPORT_V1] markers, so it can be picked out
  // of the mail text.
  return fmt::format(
      "Quillovox Desktop bug report\n\nTitle: {}\nReport ID: {}\nCreated at (UTC): "
      "{}\n\nDescription:\n{}\n\n[QUILLOVOX_BUG_REPORT_V1]\n{}\n[/QUILLOVOX_BUG_REPORT_V1]\n\nThe "
      "full diagnostic bundle is attached as a ZIP file.\n",
      header.title, header.report_id, header.created_at, header.description, json_text(summary));
}

// The ZIP of the staging folder, every entry stamped with one UTC clock
// reading; its size once it is within the limit.
Result<std::uint64_t> write_zip(const Staging& staging, const fs::path& zip_path) {
  {
    // The inner block ends the writer's life before the file's size is read below.
    auto zip = ZipWriter::create(zip_path.string());
    if (!zip) return std::move(zip).take_error();
    ZipEntryOptions options;
    // One clock reading is used for every entry in the archive.
    options.dos_time = dos_time_utc(std::time(nullptr));
    auto written = add_directory_to_zip(**zip, staging.dir_text, staging.dir_text, options);
    if (written) written = (*zip)->finish();
    if (!written) {
      // A ZIP cut short (a full disk) must not look like a bundle: the file
      // this call created goes; the staging folder stays.
      zip->reset();
      ::unlink(zip_path.c_str());
      return std::move(written).take_error();
    }
  }
  struct stat zst {};
  if (::stat(zip_path.c_str(), &zst) != 0) return os_error();
  auto zip_size = static_cast<std::uint64_t>(zst.st_size);
  // A ZIP over the limit fails the report with the size in the message.
  if (auto r = check_bundle_size(zip_size); !r) return std::move(r).take_error();
  return zip_size;
}

}  // namespace

Result<CreateBugReportBundleResult> create_bug_report_bundle(state::App& app,
                                                             const CreateBugReportBundleInput& in) {
  // Both texts are trimmed and checked before anything is created on disk, so blank input leaves
  // nothing behind.
  std::string title = trim_unicode(in.title);
  std::string description = trim_unicode(in.description);
  if (title.empty()) return Err("Bug report title is required");
  if (description.empty()) return Err("Bug report description is required");
  auto state = app.state();
  if (!state) return Err("application state not ready");
  ReportHeader header{uuid_v4(), rfc3339_utc_offset(std::chrono::system_clock::now()),
                      std::move(title), std::move(description), in.locale};

  fs::path tmp = system_temp_dir();
  Staging staging;
  // The staging folder and the ZIP are siblings in the temp directory, both named by the prefix
  // and the report id.
  staging.dir = tmp / (std::string(kBundlePrefix) + header.report_id);
  staging.dir_text = staging.dir.string();
  fs::path zip_path = tmp / (std::string(kBundlePrefix) + header.report_id + ".zip");
  if (auto r = make_staging_folder(tmp, staging.dir); !r) return std::move(r).take_error();

  // The application and service snapshots are taken before any attachment is staged. The service
  // snapshot makes backend requests unless mock mode applies.
  AppSnapshot snapshot = take_app_snapshot(app, *state);
  ServiceIdentity service = service_identity(*state);
  // History is queried before staging, and stage_transcriptions then works only from these rows.
  auto rows = selected_rows(app.history_files(), in.selected_transcriptions);
  if (!rows) return std::move(rows).take_error();
  if (auto r = stage_screenshots(staging, in.clipboard_images); !r)
    return std::move(r).take_error();
  auto selected = stage_transcriptions(staging, in.selected_transcriptions, *rows);
  if (!selected) return std::move(selected).take_error();
  if (auto r = stage_logs(staging, snapshot.paths.log_dir); !r) return std::move(r).take_error();
  if (auto r = stage_telemetry(staging, app.telemetry_path()); !r) return std::move(r).take_error();
  if (auto r = stage_settings_copy(staging, snapshot.paths.store_path); !r) {
    return std::move(r).take_error();
  }
  // The runtime snapshot is read after the attachments are staged, using the store opened in the
  // earlier snapshot. That store may be null.
  RuntimeSnapshot runtime = take_runtime_snapshot(app, *state, snapshot.store.get());

  std::string subject = mail_subject(header, snapshot, service);
  if (auto r = write_manifest(staging, header, *state, snapshot, service, runtime, *selected); !r) {
    return std::move(r).take_error();
  }
  if (auto r = write_report_texts(staging, header, *selected); !r) return std::move(r).take_error();
  std::string body = mail_body(header, *selected);
  auto zip_size = write_zip(staging, zip_path);
  if (!zip_size) return std::move(zip_size).take_error();

  CreateBugReportBundleResult result;
  result.report_id = header.report_id;
  // The path is converted lossily, so a path that is not UTF-8 still gives text.
  result.zip_path = utf8_lossy(zip_path.string());
  result.zip_size_bytes = *zip_size;
  result.subject = std::move(subject);
  result.body_text = std::move(body);
  // Warnings from every step are passed on to the caller.
  result.warnings = std::move(staging.warnings);
  return result;
}

}  // namespace qv::bug_report
