/*
 * Registers the service commands in the command table. set_backend_config applies a configuration
 * in a fixed order: key store, then settings and their save, then replacing the client in the
 * application state and notifying every window. Most service queries go through
 * run_service_command. It fetches the application state, answers from a mock when the state asks
 * for one, and otherwise runs the operation on a copy of the client. Errors are returned as their
 * JSON text.
 */
#include "backend/commands.h"

#include "backend/config.h"
#include "backend/instructions.h"
#include "backend/service_info.h"
#include "backend/text_actions.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/identity.h"
#include "settings/keys.h"
#include "state/app.h"

namespace qv::backend {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

namespace {

// Builds the client of a configuration the way start-up does.
BackendClient build_client(const state::AppState& state, const std::string& address,
                           const std::string& key, std::optional<std::string> device_id,
                           std::optional<std::string> platform, std::optional<std::string> label) {
  // Each builder returns a copy. Session id and app version come from the state, not from the
  // arguments.
  return new_backend_client(address, key)
      .with_device_identity(std::move(device_id), std::move(platform), std::move(label))
      .with_session_info(state.session_id, state.app_version);
}

Answer get_backend_config(Context& ctx, const Args&) {
  return jr::to_ordered_json(load_backend_config_from_app(ctx.app));
}

Answer set_backend_config(Context& ctx, const Args& args) {
  // The config is parsed twice: typed for its values, and raw to know which keys an object
  // actually carried.
  auto config = args.required<BackendConfig>("config");
  if (!config) return std::move(config).take_error();
  auto raw = args.required<json>("config");
  if (!raw) return std::move(raw).take_error();
  // The array form names every field; an object names only those it holds.
  auto given = [&](const char* key) { return !raw->is_object() || raw->contains(key); };

  std::string address = trim(config->base_url);
  // An address left blank after trimming falls back to the default service address.
  if (address.empty()) address = get_default_backend_url();
  std::string key = trim(config->api_key);

  auto opened = ctx.app.store();
  if (!opened) return std::move(opened).take_error();
  auto& store = **opened;

  // The key store goes first: when it fails, nothing has been set, so no
  // automatic save can write a half-applied configuration.
  storage::KeyStore& keys = ctx.app.key_store();
  const std::string& target = ctx.app.paths().api_key_target;
  // An empty key deletes the stored key rather than storing an empty one.
  if (!key.empty()) {
    if (auto r = keys.store(target, key); !r)
      return Err("Failed to store API key in Keychain: " + r.error());
  } else if (auto r = keys.remove(target); !r) {
    return Err("Failed to delete API key from Keychain: " + r.error());
  }

  store.set(settings::keys::kBackendUrl, address);
  // Settings record only whether a key exists; the key itself stays in the key store.
  store.set(settings::keys::kApiKeyPresent, !key.empty());
  if (config->device_id) store.set(settings::keys::kDeviceId, *config->device_id);
  std::string device_platform = platform::normalize_device_platform(config->device_platform);
  store.set(settings::keys::kDevicePlatform, device_platform);
  store.set(settings::keys::kDeviceLabel, optional_json(config->device_label));
  std::optional<std::string> label =
      config->device_label ? trimmed_non_empty(*config->device_label) : std::nullopt;
  // A label that is absent or blank after trimming is replaced by the platform default for the
  // client. The setting keeps the label as given.
  if (!label) label = platform::default_device_label();
  // An absent profile id keeps the stored one: the settings page and the
  // setup assistant send the configuration without them.
  for (auto [name, value] :
       {std::pair{settings::keys::kVoiceProfileId, config->voice_profile_id},
        std::pair{settings::keys::kDualProfileId, config->dual_profile_id},
        std::pair{settings::keys::kTextActionProfileId, config->text_action_profile_id}}) {
    if (given(name)) store.set(name, optional_json(value));
  }
  // When saving fails, the command returns the error and the client in the state is not replaced.
  if (auto r = store.save(); !r) return std::move(r).take_error();

  // Without a device id in the argument the client keeps the stored one.
  std::optional<std::string> device_id = config->device_id;
  if (!device_id) {
    // Only a stored string is used; any other stored value leaves the client without a device id.
    if (auto stored = store.get(settings::keys::kDeviceId); stored && stored->is_string())
      device_id = stored->get<std::string>();
  }

  auto state = app_state(ctx);
  if (!state) return std::move(state).take_error();
  // The state's lock is held just long enough to replace the client.
  auto guard = (*state)->backend.lock_or("lock");
  if (!guard) return std::move(guard).take_error();
  **guard =
      build_client(**state, address, key, std::move(device_id), device_platform, std::move(label));
  // The event carries only whether a key is present, never the key.
  ctx.app.emit_all("backend_config_updated", json{{"api_key_present", !key.empty()}});
  return ordered_json(nullptr);
}

Answer backend_get_version_for_url(Context&, const Args& args) {
  log::debug(log::kCommandsTarget, "backend_get_version_for_url requested");
  auto base_url = args.required<std::string>("baseUrl");
  if (!base_url) return std::move(base_url).take_error();
  std::string trimmed = trim(*base_url);
  // An address that is empty after trimming is rejected before any request.
  if (trimmed.empty()) return Err("base_url is required");
  return to_answer(get_backend_version_for_url(trimmed));
}

}  // namespace

Result<std::shared_ptr<state::AppState>> app_state(Context& ctx) {
  auto state = ctx.app.state();
  if (!state) return Err("application state not ready");
  return state;
}

Answer to_answer(BackendResult<ordered_json> result) {
  // The service error is handed on as its JSON text.
  if (!result) return Err(result.error().json_text());
  return std::move(result).take();
}

Answer run_service_command(
    Context& ctx, const char* requested, const std::function<ordered_json()>& mock,
    const std::function<BackendResult<ordered_json>(const BackendClient&)>& operation) {
  if (requested != nullptr) log::debug(log::kCommandsTarget, "{} requested", requested);
  auto state = app_state(ctx);
  if (!state) return std::move(state).take_error();
  // A mock answers only when the command has one and the state has mock_backend set; no client is
  // copied then.
  if (mock && (*state)->mock_backend) return mock();
  auto client = copy_backend_client(**state);
  if (!client) return std::move(client).take_error();
  return to_answer(operation(*client));
}

void register_backend_commands(commands::CommandTable& table) {
  table.add("get_default_backend_url", Sync, [](Context&, const Args&) -> Answer {
    return ordered_json(get_default_backend_url());
  });
  table.add("get_backend_config", Sync, get_backend_config);
  table.add("set_backend_config", Sync, set_backend_config);
  table.add("backend_get_version", Async, [](Context& ctx, const Args&) {
    return run_service_command(ctx, "backend_get_version", mock_backend_version,
                               get_backend_version);
  });
  table.add("backend_get_version_for_url", Async, backend_get_version_for_url);
  table.add("backend_health_check", Async, [](Context& ctx, const Args&) {
    return run_service_command(ctx, "backend_health_check", mock_health_check,
                               backend_health_check);
  });
  table.add("backend_list_profiles", Async, [](Context& ctx, const Args&) {
    return run_service_command(ctx, "backend_list_profiles", mock_profiles, list_profiles);
  });
  table.add("backend_get_client_info", Async, [](Context& ctx, const Args&) {
    return run_service_command(ctx, "backend_get_client_info", mock_client_info, get_client_info);
  });
  table.add("backend_run_text_action", Async, backend_run_text_action);
  table.add("backend_list_instruction_templates", Async, [](Context& ctx, const Args&) {
    // In mock mode this command answers an empty list.
    return run_service_command(
        ctx, "backend_list_instruction_templates", [] { return ordered_json::array(); },
        [](const BackendClient& client) { return list_instruction_templates(client); });
  });
  table.add("backend_create_instruction_template", Async, create_template);
  table.add("backend_update_instruction_template", Async, update_template);
  table.add("backend_delete_instruction_template", Async, delete_template);
  table.add("get_instruction_settings", Async, get_instruction_settings);
  table.add("set_instruction_settings", Async, set_instruction_settings);
  table.add("backend_generate_feedback_instruction", Async, generate_feedback_instruction);
}

}  // namespace qv::backend
