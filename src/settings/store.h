// The settings store: one JSON object per file, one in-memory map per file
// shared by every opener in the process. A change saves itself 100 ms after
// the last change; writers that need the file at once call save().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qv::settings {

class Store : public std::enable_shared_from_this<Store> {
 public:
  const std::string& path() const { return path_; }

  std::optional<json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  // Sets a key and schedules the automatic save.
  void set(const std::string& key, json value);
  // Removes a key (scheduling the save); false when it was absent.
  bool remove(const std::string& key);
  std::vector<std::string> keys() const;
  json snapshot() const;

  // Writes the file now: a temporary file in the same folder, flushed to
  // disk, renamed over the store (through a symbolic link to its target).
  Result<void> save();
  // Saves only when a change has not been saved yet: what the automatic save
  // does, so that a store saved at once since is not written again (which
  // would undo whatever replaced the file meanwhile).
  Result<void> save_changes();
  // True when a change has not been saved yet.
  bool dirty() const;
  // Drops every unsaved change by reloading nothing: the pending automatic
  // save is cancelled and the in-memory values are restored from `values`.
  void restore(json values);

  explicit Store(std::string path, json values);

 private:
  std::string path_;
  mutable std::mutex mutex_;
  json values_;
  bool dirty_ = false;
  std::mutex save_mutex_;  // orders writes of the file

  Result<void> write(bool only_changes);
};

// A larger store is never read into memory; it is treated as unreadable.
inline constexpr std::uint64_t kMaxStoreBytes = 64ull << 20;

// Opens (or finds already open) the store of `path`. A missing file is an
// empty store. A file that cannot be parsed, is larger than kMaxStoreBytes,
// or whose top level is not an object, is moved aside as
// `<path>.corrupt-<ms>` and the store starts empty. Anything but a regular
// file at the path (after links) is "settings store is not a regular file:
// {path}"; any other read failure is an error.
Result<std::shared_ptr<Store>> open_store(const std::string& path);

// Saves every store with unsaved changes and stops the automatic saver.
void flush_all_stores();
// The delay of the automatic save (100 ms; tests may shorten it).
void set_autosave_delay(std::chrono::milliseconds delay);
// Forgets every open store (tests only).
void reset_stores_for_tests();

}  // namespace qv::settings
