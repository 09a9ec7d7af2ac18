/*
 * Reads typed settings out of the JSON values of a Store and falls back to a fixed default
 * whenever the store is null or a value has the wrong JSON type. The store_*_missing helpers
 * report whether a key lacks a usable value of one type. The profile-map and hotkey readers copy
 * only the entries of an object whose values have the expected type. Only
 * read_recording_max_seconds writes back, to correct or migrate the stored limit.
 */
#include "settings/readers.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "settings/keys.h"

namespace qv::settings {

bool store_string_missing(const Store& store, const std::string& key) {
  auto v = store.get(key);
  // Null, absent and whitespace-only strings all count as missing; a non-string value does not.
  if (!v || v->is_null()) return true;
  if (v->is_string()) return trim_view(v->get_ref<const std::string&>()).empty();
  return false;
}

bool store_number_missing(const Store& store, const std::string& key) {
  auto v = store.get(key);
  // Any value failing is_non_negative_integer counts as missing, so a wrong type gets replaced.
  return !v || !is_non_negative_integer(*v);
}

bool store_bool_missing(const Store& store, const std::string& key) {
  auto v = store.get(key);
  return !v || !v->is_boolean();
}

bool store_object_missing(const Store& store, const std::string& key) {
  auto v = store.get(key);
  return !v || !v->is_object();
}

bool is_mp3_format_name(const std::string& text) {
  // Example: " ..MP3 " trims to "..MP3", loses its dots to "MP3" and lower-cases to "mp3", giving
  // true.
  std::string_view t = trim_view(text);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  // ASCII lower-casing is enough: no non-ASCII letter lower-cases to "mp3".
  return to_lower_ascii(t) == "mp3";
}

bool read_recording_format_is_mp3(const Store* store) {
  // No store, no key or a non-string value all mean MP3.
  if (store == nullptr) return true;
  auto v = store->get(keys::kRecordingAudioFormat);
  if (!v || !v->is_string()) return true;
  return is_mp3_format_name(v->get<std::string>());
}

std::uint64_t read_recording_max_seconds(Store* store) {
  constexpr std::uint64_t kDefault = 600;
  if (store == nullptr) return kDefault;
  auto v = store->get(keys::kRecordingMaxSeconds);
  if (!v || !is_non_negative_integer(*v)) return kDefault;
  std::uint64_t stored = v->get<std::uint64_t>();
  // Example: a stored 300 with no migration flag becomes 600 and sets the flag; a later stored 300
  // finds the flag true and is kept by the clamp below.
  if (stored == 300) {
    // 300 was the old default: rewrite it once, so a later choice of 300 holds.
    auto migrated = store->get(keys::kRecordingMaxSecondsMigrated);
    if (!migrated || *migrated != json(true)) {
      store->set(keys::kRecordingMaxSeconds, kDefault);
      store->set(keys::kRecordingMaxSecondsMigrated, true);
      return kDefault;
    }
  }
  // Example: a stored 10 becomes 30 and 900 becomes 600; either way the clamped value is written
  // back.
  std::uint64_t used = std::clamp<std::uint64_t>(stored, 30, 600);
  if (used != stored) store->set(keys::kRecordingMaxSeconds, used);
  return used;
}

RecordingSettings read_recording_settings(Store* store) {
  RecordingSettings s;
  s.audio_format = read_recording_format_is_mp3(store) ? "mp3" : "ogg";
  s.max_recording_seconds = read_recording_max_seconds(store);
  return s;
}

StartupSettings read_startup_settings(const Store* store) {
  StartupSettings s;
  if (store != nullptr) {
    auto v = store->get(keys::kStartMinimizedToTray);
    // Only a JSON true enables it; the string "true" or the number 1 leave it false.
    s.minimize_to_tray_on_launch = v && *v == json(true);
  }
  return s;
}

std::string normalize_update_channel(const std::string& text) {
  // Example: " Beta " gives "beta"; "dev" or "" give "stable".
  return to_lower_ascii(trim(text)) == "beta" ? "beta" : "stable";
}

UpdateSettings read_update_settings(const Store* store) {
  UpdateSettings s;
  if (store != nullptr) {
    auto v = store->get(keys::kUpdateChannel);
    // A non-string value leaves the record's own channel in place.
    if (v && v->is_string()) s.channel = normalize_update_channel(v->get<std::string>());
  }
  return s;
}

std::optional<std::string> read_sync_last_pull_at(const Store* store) {
  if (store == nullptr) return std::nullopt;
  auto v = store->get(keys::kSyncLastPullAt);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

ProfileMap read_profile_map(const Store* store, const std::string& key) {
  ProfileMap out;
  if (store == nullptr) return out;
  auto v = store->get(key);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Entries that fail is_non_negative_integer are dropped without error: {"a":3,"b":"x"} reads
    // as {a:3}.
    if (is_non_negative_integer(it.value())) out[it.key()] = it.value().get<std::uint64_t>();
  }
  return out;
}

ProfileMap read_speechmike_profile_map(const Store* store) {
  return read_profile_map(store, keys::kSpeechMikeProfileMap);
}

ProfileMap read_double_tap_profile_map(const Store* store) {
  return read_profile_map(store, keys::kDoubleTapProfileMap);
}

std::map<std::string, std::string> read_hotkeys(const Store* store) {
  std::map<std::string, std::string> out;
  if (store == nullptr) return out;
  auto v = store->get(keys::kHotkeys);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Only string values are kept; other entries of the object are skipped.
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace qv::settings
