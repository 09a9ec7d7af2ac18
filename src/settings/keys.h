// The keys of the settings store, named once. The store file outlives
// versions of the client: a key never changes its text.
#pragma once

namespace qv::settings::keys {

// The three delay keys and the two keys after them correspond to the fields of AdvancedSettings.
inline constexpr const char* kAdvancedPasteDelayMs = "advanced_paste_delay_ms";
inline constexpr const char* kAdvancedInsertDelayMs = "advanced_insert_delay_ms";
inline constexpr const char* kAdvancedCopyDelayMs = "advanced_copy_delay_ms";
inline constexpr const char* kAdvancedPasteShortcut = "advanced_paste_shortcut";
inline constexpr const char* kAdvancedInjectMethod = "advanced_inject_method";
inline constexpr const char* kApiKeyPresent = "api_key_present";
inline constexpr const char* kAudioInputDevice = "audio_input_device";
inline constexpr const char* kBackendUrl = "backend_url";
inline constexpr const char* kBadgePositionX = "badge_position_x";
inline constexpr const char* kBadgePositionY = "badge_position_y";
inline constexpr const char* kDeviceId = "device_id";
inline constexpr const char* kDeviceLabel = "device_label";
inline constexpr const char* kDevicePlatform = "device_platform";
// read_double_tap_profile_map reads it as an object of trigger names to ids, keeping only
// non-negative integer values.
inline constexpr const char* kDoubleTapProfileMap = "double_tap_profile_map";
inline constexpr const char* kDualProfileId = "dual_profile_id";
inline constexpr const char* kHistoryEnabled = "history_enabled";
inline constexpr const char* kHistoryRetentionDays = "history_retention_days";
inline constexpr const char* kHistorySaveAudio = "history_save_audio";
// read_hotkeys reads it as an object and keeps only its string values.
inline constexpr const char* kHotkeys = "hotkeys";
inline constexpr const char* kInstructionSettingsBackendMigrated =
    "instruction_settings_backend_migrated";
// Any string other than an MP3 name selects "ogg"; an absent or non-string value selects MP3.
inline constexpr const char* kRecordingAudioFormat = "recording_audio_format";
// Clamped to 30..600 on each read, with the clamped value written back.
inline constexpr const char* kRecordingMaxSeconds = "recording_max_seconds";
// Set to true once a stored 300 has been rewritten to 600; only a JSON true counts as migrated.
inline constexpr const char* kRecordingMaxSecondsMigrated = "recording_max_seconds_migrated";
// Read by read_speechmike_profile_map with the same filtering as the double-tap map.
inline constexpr const char* kSpeechMikeProfileMap = "speechmike_profile_map";
// Only a JSON true enables it.
inline constexpr const char* kStartMinimizedToTray = "start_minimized_to_tray";
inline constexpr const char* kSyncEnabled = "sync_enabled";
// Kept only when stored as a string.
inline constexpr const char* kSyncLastPullAt = "sync_last_pull_at";
inline constexpr const char* kSyncRetentionDays = "sync_retention_days";
inline constexpr const char* kTextActionProfileId = "text_action_profile_id";
// Normalised to "beta" or "stable" when read.
inline constexpr const char* kUpdateChannel = "update_channel";
inline constexpr const char* kVoiceProfileId = "voice_profile_id";

}  // namespace qv::settings::keys
