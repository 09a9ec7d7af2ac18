// The store of the service key: a secret per key target (the storage paths'
// `api_key_target`). The system store lives in the platform layer; this is
// what the rest of the client holds it as.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

namespace qv::storage {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored secret of `target`; none when absent or unreadable.
  virtual std::optional<std::string> read(const std::string& target) = 0;
  virtual Result<void> store(const std::string& target, const std::string& secret) = 0;
  // True when an entry was deleted, false when there was nothing to delete.
  virtual Result<bool> remove(const std::string& target) = 0;
};

// Without a system key store every read is empty and every store fails.
class UnavailableKeyStore final : public KeyStore {
 public:
  std::optional<std::string> read(const std::string&) override { return std::nullopt; }
  Result<void> store(const std::string&, const std::string&) override {
    return Err("no Secret Service available");
  }
  Result<bool> remove(const std::string&) override { return false; }
};

// In-memory stand-in for tests.
class MemoryKeyStore final : public KeyStore {
 public:
  std::optional<std::string> read(const std::string& target) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = secrets_.find(target);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> store(const std::string& target, const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mutex_);
    secrets_[target] = secret;
    return Ok();
  }
  Result<bool> remove(const std::string& target) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return secrets_.erase(target) > 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace qv::storage
