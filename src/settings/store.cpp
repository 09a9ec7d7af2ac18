/*
 * Keeps one in-memory JSON object per settings file, shared through a registry keyed by path, and
 * writes it back by replacing the file. open_store reads the file (only a regular file, bounded in
 * size), moves unreadable content aside and registers the new Store. set and remove mark the store
 * dirty and hand it to a single AutoSaver thread, which saves each path once the delay has passed
 * since its last change. Every write goes through Store::write, serialised by save_mutex_; it
 * clears dirty_ before touching the disk and sets it back if any disk step fails. flush_all_stores
 * stops the saver before a final save of whatever is still dirty.
 */
#include "settings/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/panic.h"
#include "core/regular_file.h"
#include "core/time.h"
#include "core/uuid.h"

namespace qv::settings {

namespace fs = std::filesystem;

namespace {

// Schedules the automatic saves of all stores on one thread.
class AutoSaver {
 public:
  // Each call replaces the path's entry, so repeated changes keep pushing the save back: with the
  // 100 ms delay, changes at 0 and 60 ms give a single save at about 160 ms. The thread is started
  // on first use.
  void schedule(const std::shared_ptr<Store>& store) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    due_[store->path()] = {store, std::chrono::steady_clock::now() + delay_};
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }

  // Only a pending save is dropped; a save already running is not stopped.
  void cancel(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    due_.erase(path);
  }

  void set_delay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = d;
  }

  // Clears pending saves and joins the thread outside the lock, then resets both flags so a later
  // schedule can start a fresh thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      due_.clear();
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    thread_ = std::thread();
    stopped_ = false;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Linear search for the entry with the earliest time; due_ is ordered by path, not by time.
      auto next = due_.begin();
      for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (it->second.when < next->second.when) next = it;
      }
      // A copy: the entry may be erased while we wait.
      const auto when = next->second.when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto store = next->second.store;
      due_.erase(next);
      // Unlocked while saving, so set calls on any store can schedule without waiting for the
      // disk.
      lock.unlock();
      run_guarded([&] {
        if (auto r = store->save_changes(); !r) {
          log::warn("app_lib", "Settings store auto-save failed: {}", r.error());
        }
      });
      lock.lock();
    }
  }

  struct Due {
    std::shared_ptr<Store> store;
    std::chrono::steady_clock::time_point when;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Due> due_;
  std::thread thread_;
  bool stopped_ = false;
  std::chrono::milliseconds delay_{100};
};

AutoSaver& saver() {
  // Allocated once and never deleted, so no std::thread destructor runs at exit while the thread
  // may still be joinable.
  static AutoSaver* s = new AutoSaver();
  return *s;
}

std::mutex g_registry_mutex;
std::map<std::string, std::shared_ptr<Store>>& registry() {
  // Also never deleted, so the registry outlives static destruction.
  static auto* r = new std::map<std::string, std::shared_ptr<Store>>();
  return *r;
}

std::shared_ptr<Store> find_open(const std::string& path) {
  auto& r = registry();
  auto it = r.find(path);
  return it == r.end() ? nullptr : it->second;
}

// TooLarge is handled by open_store the same way as unparsable content.
enum class ReadOutcome { Ok, Missing, Failed, NotRegular, TooLarge };

// Opened without blocking (a FIFO swapped in after the check never hangs the
// start) and read only when it is a regular file of at most kMaxStoreBytes.
ReadOutcome read_file(const std::string& path, std::string& out, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = std::strerror(errno);
    return ReadOutcome::Failed;
  }
  // A directory, FIFO or device is rejected before any open.
  if (!S_ISREG(st.st_mode)) return ReadOutcome::NotRegular;
  auto opened = open_regular_fd(AT_FDCWD, path, O_RDONLY);
  if (!opened.ok()) {
    if (opened.not_regular) return ReadOutcome::NotRegular;
    if (opened.error == ENOENT) return ReadOutcome::Missing;
    error = opened.message();
    return ReadOutcome::Failed;
  }
  int fd = opened.fd;
  // A size over kMaxStoreBytes (64 << 20 = 67108864 bytes) skips reading entirely.
  auto outcome = opened.size > kMaxStoreBytes ? ReadOutcome::TooLarge : ReadOutcome::Ok;
  char buf[16384];
  while (outcome == ReadOutcome::Ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than treated as failure.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      outcome = ReadOutcome::Failed;
    } else if (n == 0) {
      break;
    } else if (out.size() + static_cast<size_t>(n) > kMaxStoreBytes) {
      outcome = ReadOutcome::TooLarge;  // grew while being read
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return outcome;
}

}  // namespace

// Starts clean: values given here are not dirty until changed.
Store::Store(std::string path, json values) : path_(std::move(path)), values_(std::move(values)) {}

std::optional<json> Store::get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, so callers never hold a reference into values_ past the lock.
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.contains(key);
}

void Store::set(const std::string& key, json value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = std::move(value);
    dirty_ = true;
  }
  // Scheduled after the lock is released; AutoSaver takes its own mutex.
  saver().schedule(shared_from_this());
}

bool Store::remove(const std::string& key) {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed = values_.erase(key) > 0;
    // Removing an absent key neither dirties the store nor schedules a save.
    if (removed) dirty_ = true;
  }
  if (removed) saver().schedule(shared_from_this());
  return removed;
}

std::vector<std::string> Store::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  return out;
}

json Store::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

bool Store::dirty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dirty_;
}

void Store::restore(json values) {
  // The pending save is cancelled first so it cannot write the dropped values.
  saver().cancel(path_);
  std::lock_guard<std::mutex> lock(mutex_);
  values_ = std::move(values);
  dirty_ = false;
}

Result<void> Store::save() {
  return write(false);
}

Result<void> Store::save_changes() {
  return write(true);
}

Result<void> Store::write(bool only_changes) {
  // Checked under the write lock: a save that finished just before leaves
  // nothing to write, even when this call was decided on earlier.
  std::lock_guard<std::mutex> save_lock(save_mutex_);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (only_changes && !dirty_) return Ok();
    // The text is taken and dirty_ cleared under mutex_; a set during the disk write marks the
    // store dirty again and schedules a save.
    text = dump_pretty(values_) + "\n";
    dirty_ = false;
  }
  auto fail = [&](const std::string& what) -> Result<void> {
    std::lock_guard<std::mutex> lock(mutex_);
    // Restoring dirty_ lets a later save_changes write these values again.
    dirty_ = true;
    return Err(fmt::format("failed to save settings store {}: {}", path_, what));
  };

  std::error_code ec;
  fs::path target(path_);
  if (fs::is_symlink(target, ec)) {
    // Replace the link's target, never the link itself.
    target = fs::weakly_canonical(target, ec);
    if (ec) return fail(ec.message());
  }
  fs::path dir = target.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  mode_t mode = 0600;
  struct stat st {};
  // Keeps the existing permission bits; a new file gets 0600.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  fs::path tmp = target;
  // Example: "settings.json" is written first as "settings.json.tmp-" plus the first 8 characters
  // of a fresh UUID.
  tmp += fmt::format(".tmp-{}", uuid_v4().substr(0, 8));
  // O_EXCL and O_NOFOLLOW refuse any file or link already at that name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(std::strerror(errno));
  ::fchmod(fd, mode);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(why);
    }
    written += static_cast<size_t>(n);
  }
  // Flushed to disk before the rename, so the name never points at partly written data.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(why);
  }
  // rename replaces the store in one step within the same folder.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(why);
  }
  if (!dir.empty()) {
    // Syncing the folder makes the rename itself durable; a failure here is ignored.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return Ok();
}

Result<std::shared_ptr<Store>> open_store(const std::string& path) {
  // The registry lock is held while the file is read, so two callers opening the same path get the
  // same Store.
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (auto open = find_open(path)) return open;

  std::string text, error;
  json values = json::object();
  const auto outcome = read_file(path, text, error);
  switch (outcome) {
    case ReadOutcome::Failed:
      return Err(fmt::format("failed to open settings store {}: {}", path, error));
    case ReadOutcome::NotRegular:
      return Err(fmt::format("settings store is not a regular file: {}", path));
    case ReadOutcome::Missing:
      // A missing file gives an empty object; no file is created until a save.
      break;
    case ReadOutcome::Ok:
    case ReadOutcome::TooLarge: {
      // TooLarge never reaches the parser and is moved aside like broken JSON.
      auto parsed = outcome == ReadOutcome::Ok ? parse_json(text) : std::nullopt;
      if (parsed && parsed->is_object()) {
        values = std::move(*parsed);
        break;
      }
      // Never overwrite what we cannot read: keep it aside for the user.
      std::string moved = fmt::format("{}.corrupt-{}", path, now_ms());
      if (::rename(path.c_str(), moved.c_str()) != 0) {
        return Err(
            fmt::format("settings store {} cannot be parsed and could not be moved aside: {}", path,
                        std::strerror(errno)));
      }
      log::warn("app_lib",
                "Settings store {} could not be parsed; it was moved to {} and an empty store is "
                "used (a new device id will be generated)",
                path, moved);
      break;
    }
  }
  auto store = std::make_shared<Store>(path, std::move(values));
  // Registered only after a successful read, so a failed open is attempted again on the next call.
  registry()[path] = store;
  return store;
}

void flush_all_stores() {
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (auto& [_, s] : registry()) stores.push_back(s);
  }
  // Stopped before the loop, so no automatic save runs during or after the final saves.
  saver().stop();
  for (auto& s : stores) {
    // save_changes writes only the stores that are still dirty.
    if (auto r = s->save_changes(); !r)
      log::warn("app_lib", "Settings store save at exit failed: {}", r.error());
  }
}

void set_autosave_delay(std::chrono::milliseconds delay) {
  // Affects saves scheduled after this call; entries already pending keep their time.
  saver().set_delay(delay);
}

void reset_stores_for_tests() {
  saver().stop();
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // Stores still held by callers stay usable but are no longer returned by open_store.
  registry().clear();
}

}  // namespace qv::settings
