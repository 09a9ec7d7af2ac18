/*
 * Stores service keys in the Secret Service through libsecret's password API. Each key is one item
 * whose service attribute holds the target and whose account attribute holds `kKeyAccount`.
 * `service_missing` separates a missing bus or service from real failures: for a missing service,
 * a read finds nothing, a removal removes nothing and a store fails with a specific message.
 */
#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/log.h"
#include "platform/key_store.h"

namespace qv::platform {

namespace {

// Items are matched by their attributes only, so an item written by another
// tool (secret-tool) with the same service and account is the same key.
const SecretSchema* key_schema() {
  // The attribute list ends with a null-named entry, and the remaining zero fields are reserved by
  // libsecret.
  static const SecretSchema schema = {"com.quillovox.desktop.ApiKey",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Owns the GError filled in by a libsecret call and frees it when the holder goes out of scope.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string message() const { return error != nullptr ? error->message : "unknown error"; }
};

// No session bus, or nobody owns the Secret Service name on it.
bool service_missing(const GError* e) {
  // A null error never counts as a missing service.
  if (e == nullptr) return false;
  // No bus to connect to, or none could be launched for the display.
  if (e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR) return true;
  // Only these D-Bus codes mean that no service is reachable. Any other D-Bus error is a real
  // failure.
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  return false;
}

class SecretServiceKeyStore final : public storage::KeyStore {
 public:
  std::optional<std::string> read(const std::string& target) override {
    ErrorHolder e;
    // The trailing nullptr ends the attribute name and value pairs.
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &e.error, "service",
                                                target.c_str(), "account", kKeyAccount, nullptr);
    // Any error gives none. It is logged only when the service was reachable, so a desktop without
    // a Secret Service stays quiet.
    if (e.error != nullptr) {
      if (!service_missing(e.error))
        log::warn("app_lib", "Secret Service read failed: {}", e.message());
      return std::nullopt;
    }
    // A null secret with no error means that no item matches.
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  Result<void> store(const std::string& target, const std::string& secret) override {
    ErrorHolder e;
    // The label shows the target in the keyring's item list. Items are still matched by their
    // attributes alone.
    std::string label = fmt::format("Quillovox API key ({})", target);
    gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &e.error, "service",
                                             target.c_str(), "account", kKeyAccount, nullptr);
    // A false result with no error set still fails, with "unknown error" as the message.
    if (!ok || e.error != nullptr) {
      if (service_missing(e.error)) return Err("no Secret Service available (" + e.message() + ")");
      return Err(e.message());
    }
    return Ok();
  }

  Result<bool> remove(const std::string& target) override {
    ErrorHolder e;
    // Removal clears every item whose attributes match the service and account given here.
    gboolean removed = secret_password_clear_sync(key_schema(), nullptr, &e.error, "service",
                                                  target.c_str(), "account", kKeyAccount, nullptr);
    if (e.error != nullptr) {
      // A missing service means there was nothing to delete, which is not an error.
      if (service_missing(e.error)) return false;
      return Err(e.message());
    }
    // False means that no matching item existed.
    return removed != FALSE;
  }
};

}  // namespace

// Each call makes a new store object, which keeps no state of its own.
std::shared_ptr<storage::KeyStore> secret_service_key_store() {
  return std::make_shared<SecretServiceKeyStore>();
}

}  // namespace qv::platform
