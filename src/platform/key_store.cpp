/*
 * Holds the key store for the process behind a mutex. A store without a system backend is created
 * on first use, and tests can put their own store in its place with `set_key_store`.
 */
#include "platform/key_store.h"

namespace qv::platform {

namespace {

// Without a system key store every read is empty and every store fails.
class UnavailableKeyStore final : public KeyStore {
 public:
  std::optional<std::string> read(const std::string&) override { return std::nullopt; }
  Result<void> store(const std::string&, const std::string&) override {
    return Err("no Secret Service available");
  }
  Result<bool> remove(const std::string&) override { return false; }
};

std::mutex g_key_store_mutex;
std::shared_ptr<KeyStore> g_store;

}  // namespace

std::shared_ptr<KeyStore> key_store() {
  std::lock_guard<std::mutex> lock(g_key_store_mutex);
  // The fallback is created lazily under the lock. After set_key_store(nullptr), the next call
  // creates it again.
  if (!g_store) g_store = std::make_shared<UnavailableKeyStore>();
  return g_store;
}

void set_key_store(std::shared_ptr<KeyStore> store) {
  std::lock_guard<std::mutex> lock(g_key_store_mutex);
  // Callers that already hold the previous store keep using it, because each one holds its own
  // shared_ptr.
  g_store = std::move(store);
}

}  // namespace qv::platform
