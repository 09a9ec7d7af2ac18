/*
 * Builds the service configuration from built-in defaults, the settings store and the key store,
 * and normalizes service addresses. load_backend_config starts from the default address and the
 * "desktop-linux" platform, overlays whatever the store holds, then fills a blank device label and
 * normalizes the platform. load_backend_config_from_app only supplies the application's store, key
 * store and key target.
 */
#include "backend/config.h"

#include "core/json.h"
#include "core/text.h"
#include "platform/identity.h"
#include "settings/keys.h"
#include "settings/store.h"
#include "state/app.h"

namespace qv::backend {

namespace {

bool has_http_scheme(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

}  // namespace

std::string normalize_base_url(const std::string& url) {
  std::string out = trim(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (has_http_scheme(out)) return out;
  return "https://" + out;
}

BackendConfig load_backend_config(settings::Store* store, storage::KeyStore& keys,
                                  const std::string& api_key_target) {
  BackendConfig c;
  c.base_url = get_default_backend_url();
  c.device_platform = "desktop-linux";
  if (store != nullptr) {
    // A stored address that is not a string, or is blank after trimming, keeps the default
    // address; the result is not passed through normalize_base_url here.
    if (auto url = store->get(settings::keys::kBackendUrl); url && url->is_string()) {
      if (auto t = trimmed_non_empty(url->get<std::string>())) c.base_url = *t;
    }
    // The key store is consulted only when a settings store exists; a key that is not valid UTF-8
    // leaves api_key empty.
    if (auto key = keys.read(api_key_target); key && is_valid_utf8(*key)) c.api_key = trim(*key);
    // A present key of the wrong kind clears the field; a missing key keeps it.
    for (auto [name, field] : {std::pair{settings::keys::kDeviceId, &c.device_id},
                               std::pair{settings::keys::kDevicePlatform, &c.device_platform},
                               std::pair{settings::keys::kDeviceLabel, &c.device_label}}) {
      if (auto v = store->get(name)) {
        *field = v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
      }
    }
    for (auto [name, field] :
         {std::pair{settings::keys::kVoiceProfileId, &c.voice_profile_id},
          std::pair{settings::keys::kDualProfileId, &c.dual_profile_id},
          std::pair{settings::keys::kTextActionProfileId, &c.text_action_profile_id}}) {
      // Only a non-negative integer counts, so a stored -3 or "7" clears the id rather than
      // keeping it.
      if (auto v = store->get(name)) {
        *field = is_non_negative_integer(*v) ? std::optional<std::uint64_t>(v->get<std::uint64_t>())
                                             : std::nullopt;
      }
    }
  }
  // Runs with or without a store; a label of only spaces is replaced just like a missing one.
  if (!c.device_label || trim(*c.device_label).empty())
    c.device_label = platform::default_device_label();
  // Also applied when the stored platform was cleared to none by a non-string value.
  c.device_platform = platform::normalize_device_platform(c.device_platform);
  return c;
}

BackendConfig load_backend_config_from_app(state::App& app) {
  auto store = app.store();
  return load_backend_config(store ? store->get() : nullptr, app.key_store(),
                             app.paths().api_key_target);
}

}  // namespace qv::backend
