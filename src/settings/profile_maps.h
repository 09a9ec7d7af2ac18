// The profile maps of the two triggers (SpeechMike buttons, double-tapped
// modifiers): a trigger name to the voice profile its action starts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "settings/readers.h"
#include "settings/store.h"

namespace qv::settings {

// A map as the interface sends it: a null id clears the entry.
using ProfileMapping = std::map<std::string, std::optional<std::uint64_t>>;
// Stores the map without its null entries under `key` and saves.
Result<ProfileMap> write_profile_map(Store& store, const std::string& key,
                                     const ProfileMapping& mapping);
// Every (name, id) becomes (name, "profile:<id>").
std::map<std::string, std::string> profile_map_to_actions(const ProfileMap& map);
ordered_json serialize_profile_map(const ProfileMap& map);

}  // namespace qv::settings
