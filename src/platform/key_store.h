// The store of the service key (a secret per key target). On Linux the
// Secret Service (libsecret); never a plain-text file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

namespace qv::platform {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored secret of `target`; none when absent or unreadable.
  virtual std::optional<std::string> read(const std::string& target) = 0;
  virtual Result<void> store(const std::string& target, const std::string& secret) = 0;
  // True when an entry was deleted, false when there was nothing to delete.
  virtual Result<bool> remove(const std::string& target) = 0;
};

// The key store of this process: unavailable (reads nothing, stores
// nothing) until the start installs the system one; tests install fakes.
std::shared_ptr<KeyStore> key_store();
void set_key_store(std::shared_ptr<KeyStore> store);

// The account of every key item.
inline constexpr const char* kKeyAccount = "quillovox";

// The Secret Service store (libsecret): an item per target with the
// attributes service = target and account = "quillovox". Without a Secret
// Service a read finds nothing, a delete has nothing to delete and a store
// fails; the key never goes anywhere else.
std::shared_ptr<KeyStore> secret_service_key_store();
// Makes the Secret Service store the process's key store.
void install_system_key_store();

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

}  // namespace qv::platform
