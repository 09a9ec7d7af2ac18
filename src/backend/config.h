// The service configuration and the default service address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::settings {
class Store;
}
namespace qv::state {
class App;
}
namespace qv::storage {
class KeyStore;
}

namespace qv::backend {

struct BackendConfig {
  static constexpr const char* kName = "BackendConfig";
  std::string base_url;
  std::string api_key;
  std::optional<std::string> device_id;
  std::optional<std::string> device_platform;
  std::optional<std::string> device_label;
  std::optional<std::uint64_t> voice_profile_id;
  std::optional<std::uint64_t> dual_profile_id;
  std::optional<std::uint64_t> text_action_profile_id;
  template <class V>
  void visit(V& v) {
    v.field("base_url", base_url);
    v.field("api_key", api_key);
    v.field("device_id", device_id);
    v.field("device_platform", device_platform);
    v.field("device_label", device_label);
    v.field("voice_profile_id", voice_profile_id);
    v.field("dual_profile_id", dual_profile_id);
    v.field("text_action_profile_id", text_action_profile_id);
  }
};

// QUILLOVOX_BACKEND_URL, QUILLOVOX_DEFAULT_BACKEND_URL, the built-in list's
// "prod1" address, else the fixed fallback address.
std::string get_default_backend_url();
// The same over a given instance list text (tests).
std::string default_backend_url_from(const std::string& instances_json,
                                     const std::string& fallback);

// Trimmed, trailing "/" removed, "https://" put in front unless the text
// already begins with "http://" or "https://".
std::string normalize_base_url(const std::string& url);

// The configuration from the store (null: not available), the key store's
// entry `api_key_target`, and the defaults. Reads everything afresh.
BackendConfig load_backend_config(settings::Store* store, storage::KeyStore& keys,
                                  const std::string& api_key_target);
// The same with the application's store, key store and key target.
BackendConfig load_backend_config_from_app(state::App& app);

}  // namespace qv::backend
