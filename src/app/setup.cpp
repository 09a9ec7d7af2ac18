/*
 * Brings the client up through setup_app, in a fixed order. The steps are: history database,
 * settings defaults, badge position and start minimised, SpeechMike device and listeners,
 * application state, tray, double tap and the optional self-test. default_setup_services supplies
 * the real subsystem hooks, and setup_app reaches those subsystems only through SetupServices.
 * apply_setup_defaults fills missing settings from environment variables or built-in values and
 * reports whether it wrote, which decides whether setup_app saves at once. The state is handed to
 * app.manage before install_double_tap, which reads it through app.state().
 */
#include "app/setup.h"

#include <climits>

#include "app/devices.h"
#include "app/self_test.h"
#include "app/window_events.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "history/database.h"
#include "platform/clipboard.h"
#include "platform/identity.h"
#include "settings/keys.h"
#include "settings/readers.h"
#include "speechmike/setup_hooks.h"

namespace qv::app {

namespace {

constexpr const char* kTarget = "app_lib";
// Default vendor and product ids, overridden by QUILLOVOX_SPEECHMIKE_VID and
// QUILLOVOX_SPEECHMIKE_PID.
constexpr std::uint16_t kSpeechMikeVendor = 0x0911;
constexpr std::uint16_t kSpeechMikeProduct = 0x0C1C;

// Default button map written when the stored object is missing: F1 to F4 map to the values 1 to 4.
json default_speechmike_map() {
  return json{{"F1", 1}, {"F2", 2}, {"F3", 3}, {"F4", 4}};
}
// Default double-tap map: the ctrl modifier maps to 1.
json default_double_tap_map() {
  return json{{"ctrl", 1}};
}

}  // namespace

SetupServices default_setup_services() {
  SetupServices s;
  s.history_disabled = [] { return history::history_disabled(); };
  // Opens the history database only to see whether it opens; the opened value is discarded on
  // return.
  s.init_history = [](state::App& app) -> Result<void> {
    auto db = history::open_history_db(app.history_files());
    if (!db) return std::move(db).take_error();
    return Ok();
  };
  s.open_speechmike = [](state::App&, std::uint16_t vid, std::uint16_t pid) {
    return speechmike::open_speechmike_device(vid, pid);
  };
  s.open_mock_speechmike = [](state::App&) {
    return std::make_shared<speechmike::MockSpeechMike>();
  };
  s.start_modifier_listener = start_modifier_listener_for;
  s.start_speechmike = speechmike::start_speechmike;
  s.open_system_clipboard = [] { return platform::open_system_clipboard(); };
  s.load_backend_config = backend::load_backend_config_from_app;
  s.install_double_tap = install_double_tap;
  s.start_self_test = start_self_test;
  return s;
}

bool apply_setup_defaults(settings::Store& store) {
  using namespace settings;
  bool wrote = false;
  // Each call marks wrote, so one default written is enough to make setup_app save.
  auto set = [&](const char* key, json value) {
    store.set(key, std::move(value));
    wrote = true;
  };

  if (store_string_missing(store, settings::keys::kBackendUrl))
    set(settings::keys::kBackendUrl, backend::get_default_backend_url());
  if (store_string_missing(store, settings::keys::kDeviceId)) {
    set(settings::keys::kDeviceId, env_nonempty("QUILLOVOX_DEVICE_ID").value_or(uuid_v4()));
  }
  {
    std::optional<std::string> stored;
    if (auto v = store.get(settings::keys::kDevicePlatform); v && v->is_string())
      stored = v->get<std::string>();
    auto env_platform = env_nonempty("QUILLOVOX_DEVICE_PLATFORM");
    // Unlike the other keys, the platform is checked on every start. The environment value takes
    // precedence over the stored one, and the key is rewritten whenever the normalized result
    // differs from the stored string or no string is stored.
    std::string target = platform::normalize_device_platform(env_platform ? env_platform : stored);
    if (!stored || *stored != target) set(settings::keys::kDevicePlatform, target);
  }
  if (store_string_missing(store, settings::keys::kDeviceLabel)) {
    auto label = env_nonempty("QUILLOVOX_DEVICE_LABEL");
    if (!label) label = platform::default_device_label();
    // With neither an environment label nor a default label, the key stays unset.
    if (label) set(settings::keys::kDeviceLabel, *label);
  }
  for (auto [key, var] :
       {std::pair{settings::keys::kVoiceProfileId, "QUILLOVOX_VOICE_PROFILE_ID"},
        std::pair{settings::keys::kDualProfileId, "QUILLOVOX_DUAL_PROFILE_ID"},
        std::pair{settings::keys::kTextActionProfileId, "QUILLOVOX_TEXT_ACTION_PROFILE_ID"}}) {
    // Profile ids come only from their environment variables; when env_number gives nothing, the
    // key stays missing.
    if (store_number_missing(store, key)) {
      if (auto n = env_number(var)) set(key, *n);
    }
  }
  if (store_bool_missing(store, settings::keys::kHistoryEnabled))
    set(settings::keys::kHistoryEnabled, true);
  if (store_bool_missing(store, settings::keys::kHistorySaveAudio))
    set(settings::keys::kHistorySaveAudio, true);
  // The retention keys are checked with has rather than a type test, so any stored value, even
  // JSON null, is kept as it is.
  if (!store.has(settings::keys::kHistoryRetentionDays))
    set(settings::keys::kHistoryRetentionDays, 30);
  if (store_bool_missing(store, settings::keys::kSyncEnabled))
    set(settings::keys::kSyncEnabled, true);
  if (!store.has(settings::keys::kSyncRetentionDays)) set(settings::keys::kSyncRetentionDays, 7);
  if (store_bool_missing(store, settings::keys::kStartMinimizedToTray))
    set(settings::keys::kStartMinimizedToTray, false);
  if (store_object_missing(store, settings::keys::kSpeechMikeProfileMap)) {
    set(settings::keys::kSpeechMikeProfileMap, default_speechmike_map());
  }
  if (store_object_missing(store, settings::keys::kDoubleTapProfileMap)) {
    set(settings::keys::kDoubleTapProfileMap, default_double_tap_map());
  }
  // Hotkeys are seeded only when the key is absent, and only from the three environment combos;
  // with none set, no key is written. If two variables hold the same combo, the later action in
  // the list wins.
  if (!store.has(settings::keys::kHotkeys)) {
    json map = json::object();
    for (auto [var, action] :
         {std::pair{"QUILLOVOX_HOTKEY_VOICE", "trigger_voice_transcription"},
          std::pair{"QUILLOVOX_HOTKEY_DUAL", "dual_transcription_reconcile"},
          std::pair{"QUILLOVOX_HOTKEY_TEXT_ACTION", "llm_post_treatment_default"}}) {
      if (auto combo = env_nonempty(var)) map[*combo] = action;
    }
    if (!map.empty()) set(settings::keys::kHotkeys, map);
  }
  return wrote;
}

namespace {

// Converts a stored JSON integer to int, giving nothing for non-integers and for values outside
// int's range, such as 3000000000 or -3000000000.
std::optional<int> i32_of(const std::optional<json>& v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    return static_cast<int>(u);
  }
  auto s = v->get<std::int64_t>();
  if (s < INT_MIN || s > INT_MAX) return std::nullopt;
  return static_cast<int>(s);
}

}  // namespace

Result<void> setup_app(state::App& app, const storage::RuntimeStoragePaths& paths,
                       const SetupServices& services) {
  // Switches and the start lines.
  bool mock_hardware = env_flag("QUILLOVOX_MOCK_HARDWARE");
  bool mock_backend = env_flag("QUILLOVOX_MOCK_BACKEND");
  log::info(
      kTarget,
      "Quillovox v2 starting (mock_hardware={}, mock_backend={}, log_level={}, custom_paths={})",
      mock_hardware, mock_backend, log::level_name(log::log_level_from_env()),
      paths.using_custom_paths);
  log::info(kTarget, "Runtime storage paths: {}", storage::debug_string(paths));

  // History database.
  if (!services.history_disabled()) {
    // A history failure is only logged; setup continues without it.
    if (auto r = services.init_history(app); !r)
      log::warn(kTarget, "History DB init failed: {}", r.error());
  }

  // Settings defaults.
  auto opened = settings::open_store(paths.store_path);
  // A store that cannot be opened is the only error setup_app returns; every other failure below
  // is logged or ignored.
  if (!opened) return std::move(opened).take_error();
  auto store = *opened;
  if (apply_setup_defaults(*store)) {
    (void)store->save();  // a failure is left to the automatic save
  }

  // Badge position.
  auto x = i32_of(store->get(settings::keys::kBadgePositionX));
  auto y = i32_of(store->get(settings::keys::kBadgePositionY));
  // The badge moves only when both coordinates are valid ints and the badge window exists; a
  // failed move is ignored.
  if (x && y && app.shell().window_exists(shell::kBadgeWindow)) {
    (void)app.shell().set_window_position(shell::kBadgeWindow, *x, *y);
  }
  // Start minimised.
  if (settings::read_startup_settings(store.get()).minimize_to_tray_on_launch) {
    (void)app.shell().hide_window(shell::kMainWindow);
  }

  // SpeechMike configuration.
  std::uint16_t vid = parse_env_u16("QUILLOVOX_SPEECHMIKE_VID").value_or(kSpeechMikeVendor);
  std::uint16_t pid = parse_env_u16("QUILLOVOX_SPEECHMIKE_PID").value_or(kSpeechMikeProduct);
  log::info("app_lib::speechmike", "SpeechMike config: vid=0x{:04x} pid=0x{:04x} (mock={})", vid,
            pid, mock_hardware);
  // SpeechMike device and manager.
  std::shared_ptr<speechmike::MockSpeechMike> mock;
  std::shared_ptr<speechmike::SpeechMikeDevice> device;
  // In mock mode the mock is both the device and the separate mock handle. When the real device
  // fails to open, device stays null and the part is created without one.
  if (mock_hardware) {
    mock = services.open_mock_speechmike(app);
    device = mock;
  } else if (auto r = services.open_speechmike(app, vid, pid); !r) {
    log::warn("app_lib::speechmike", "SpeechMike real device unavailable ({}); waiting for device",
              r.error());
  } else {
    device = *r;
  }
  // The part is created before the listeners start, so start_speechmike receives it.
  auto speechmike = speechmike::new_speechmike_part(vid, pid, std::move(device), std::move(mock));
  // Modifier listener.
  services.start_modifier_listener(app);
  // SpeechMike actions, callbacks and listener.
  services.start_speechmike(app, *speechmike, mock_hardware);

  // The state is filled in completely before it is handed to app.manage.
  auto state = std::make_shared<state::AppState>();
  state->speechmike = speechmike;
  state->mock_hardware = mock_hardware;
  state->mock_backend = mock_backend;
  // Clipboard: the system one when it is available (checked without
  // writing to it), else the in-memory one.
  state->clipboard = services.open_system_clipboard();
  // When open_system_clipboard returns null, the in-memory clipboard is used instead.
  if (!state->clipboard) state->clipboard = std::make_shared<platform::MemoryClipboard>();
  // Text holder.
  if (mock_hardware) {
    // Mock hardware also selects the in-memory text holder instead of the system one.
    state->text_holder = std::make_shared<platform::MemoryTextHolder>();
  } else {
    state->text_holder = std::make_shared<platform::SystemTextHolder>();
  }
  // Hotkey map.
  *state->hotkeys.lock() = settings::read_hotkeys(store.get());
  // Service configuration, with a new session id.
  state->session_id = uuid_v4();
  state->app_version = app.context().version;
  {
    // The backend client gets the config's URL, key and device identity, plus this run's new
    // session id and the context's version.
    auto config = services.load_backend_config(app);
    *state->backend.lock() =
        backend::new_backend_client(config.base_url, config.api_key)
            .with_device_identity(config.device_id, config.device_platform, config.device_label)
            .with_session_info(state->session_id, state->app_version);
  }
  // Application state.
  app.manage(state);

  // Status-bar menu and icon.
  shell::TraySpec tray = tray_spec(app);
  // A tray failure is logged, and setup still succeeds.
  if (auto r = app.shell().create_tray(tray); !r)
    log::warn(kTarget, "Tray icon init failed: {}", r.error());

  // Double tap.
  services.install_double_tap(app);

  // Self-test.
  if (env_flag("QUILLOVOX_SELF_TEST"))
    services.start_self_test(app, env_raw("QUILLOVOX_SELF_TEST_OUT"));
  // The self-test, when enabled, runs as a task after setup_app has already returned Ok.
  return Ok();
}

}  // namespace qv::app
