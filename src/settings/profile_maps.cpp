/*
 * Turns the trigger profile maps the interface sends into stored maps, and turns stored maps into
 * action strings or ordered JSON for the interface. Only write_profile_map touches the store; the
 * other two are pure conversions.
 */
#include "settings/profile_maps.h"

#include <fmt/format.h>

namespace qv::settings {

Result<ProfileMap> write_profile_map(Store& store, const std::string& key,
                                     const ProfileMapping& mapping) {
  ProfileMap kept;
  json object = json::object();
  for (const auto& [name, id] : mapping) {
    // A null id leaves the trigger out of both the stored object and the returned map, so clearing
    // it removes the entry rather than storing null; the whole key is replaced.
    if (!id) continue;
    kept[name] = *id;
    object[name] = *id;
  }
  store.set(key, object);
  // Saved at once instead of waiting for the automatic save; on failure the in-memory value is
  // already set.
  if (auto r = store.save(); !r) return std::move(r).take_error();
  return kept;
}

std::map<std::string, std::string> profile_map_to_actions(const ProfileMap& map) {
  std::map<std::string, std::string> out;
  for (const auto& [name, id] : map) out[name] = fmt::format("profile:{}", id);
  return out;
}

ordered_json serialize_profile_map(const ProfileMap& map) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, id] : map) out[name] = id;
  return out;
}

}  // namespace qv::settings
