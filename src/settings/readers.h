// Readers of the settings store. Each takes the store (null when it could
// not be opened, which gives the reader default) and never writes, except
// `read_recording_max_seconds`, which corrects the stored value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "settings/records.h"
#include "settings/store.h"

namespace qv::settings {

// Setup helpers: whether a key needs its default.
bool store_string_missing(const Store& store, const std::string& key);
bool store_number_missing(const Store& store, const std::string& key);
bool store_bool_missing(const Store& store, const std::string& key);
bool store_object_missing(const Store& store, const std::string& key);

// "mp3" after trimming, dropping leading dots and lower-casing.
bool is_mp3_format_name(const std::string& text);
// True (MP3) unless the key holds text that is not an MP3 name.
bool read_recording_format_is_mp3(const Store* store);
// The maximum recording length in seconds, clamped to 30..600; corrects the
// stored value (and migrates the old default of 300 once).
std::uint64_t read_recording_max_seconds(Store* store);
RecordingSettings read_recording_settings(Store* store);
StartupSettings read_startup_settings(const Store* store);
// "beta" when the trimmed, lower-cased text is "beta", else "stable".
std::string normalize_update_channel(const std::string& text);
UpdateSettings read_update_settings(const Store* store);
std::optional<std::string> read_sync_last_pull_at(const Store* store);

using ProfileMap = std::map<std::string, std::uint64_t>;
ProfileMap read_profile_map(const Store* store, const std::string& key);
ProfileMap read_speechmike_profile_map(const Store* store);
ProfileMap read_double_tap_profile_map(const Store* store);
std::map<std::string, std::string> read_hotkeys(const Store* store);

}  // namespace qv::settings
