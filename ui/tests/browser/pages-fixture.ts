// Answers of a configured installation on Linux, for the pages' tests.
export const KEY = 'qv-secret-key-42'

export const CONFIG = {
  base_url: 'https://api.quillovox.invalid',
  api_key: KEY,
  device_id: 'dev-1',
  device_platform: 'desktop-linux',
  device_label: 'Desk',
  voice_profile_id: 4,
  dual_profile_id: 5,
  text_action_profile_id: 6,
}

export const LINUX_CAPS = {
  platform: 'linux',
  api_key_storage_mode: 'keychain',
  supported_double_tap_keys: ['ctrl', 'shift'],
  requires_accessibility_permission: false,
  requires_input_monitoring_permission: false,
  requires_microphone_permission: false,
  accessibility_permission_granted: true,
  input_monitoring_permission_granted: true,
  microphone_permission_granted: true,
}

export const PROFILES = [
  { id: 7, name: 'Notes' },
  { id: 9, name: '  ' },
]

export const ANSWERS: Record<string, unknown> = {
  get_recording_state: { state: 'idle', timestamp_ms: 1 },
  get_speechmike_status: false,
  backend_health_check: { status: 'ok' },
  backend_list_instruction_templates: [],
  sync_pull: 0,
  'plugin:window|set_focus': null,
  get_backend_config: CONFIG,
  set_backend_config: null,
  get_default_backend_url: ' https://api.quillovox.invalid ',
  get_runtime_storage_paths: { store_path: '/home/u/.config/com.quillovox.desktop/quillovox-store.json' },
  get_platform_capabilities: LINUX_CAPS,
  is_advanced_settings_enabled: true,
  get_history_settings: { enabled: true, save_audio: true, retention_days: 30 },
  set_history_settings: { $echo: 'settings' },
  get_sync_settings: { enabled: true, retention_days: 7 },
  set_sync_settings: { $echo: 'settings' },
  get_advanced_settings: {
    paste_delay_ms: 120,
    insert_delay_ms: 250,
    copy_delay_ms: 150,
    paste_shortcut: 'wm_paste',
    inject_method: 'auto',
  },
  set_advanced_settings: { $echo: 'settings' },
  get_recording_settings: { audio_format: 'ogg', max_recording_seconds: 300 },
  set_recording_settings: { $echo: 'settings' },
  get_startup_settings: { minimize_to_tray_on_launch: false },
  set_startup_settings: { $echo: 'settings' },
  list_audio_input_devices: ['Built-in microphone', 'USB headset'],
  get_audio_input_device: 'USB headset',
  set_audio_input_device: null,
  backend_get_version_for_url: { version: '1.4.0', git_ref: 'main' },
  history_purge_preview: { transcription_count: 3, audio_count: 2, audio_paths: ['/a/1.ogg', '/a/2.ogg'] },
  purge_history: 3,
  sync_purge_all: null,
  clipboard_copy: null,
  'plugin:dialog|confirm': true,
  backend_list_profiles: PROFILES,
  get_speechmike_profile_map: { F1: 7, F9: 9, REC: '3', STOP: 12 },
  get_double_tap_profile_map: { ctrl: 9, alt: 7, shift: null },
  set_speechmike_profile_map: null,
  set_double_tap_profile_map: null,
  history_list: [{ id: 1, profile_id: 9 }],
  backend_transcribe_file: { text: 'Bonjour tout le monde.' },
}
