/*
 * Chooses the default service address: the two environment variables first, then the first "prod1"
 * entry of the built-in instance list text, and finally the trimmed fallback.
 */
#include "backend/config.h"
#include "core/env.h"
#include "core/json.h"
#include "core/text.h"
#include "qv/build_config.h"

namespace qv::backend {

std::string default_backend_url_from(const std::string& instances_json,
                                     const std::string& fallback) {
  for (const char* var : {"QUILLOVOX_BACKEND_URL", "QUILLOVOX_DEFAULT_BACKEND_URL"}) {
    // The first non-empty variable wins and is returned as is, with no trimming and no scheme
    // added.
    if (auto v = env_nonempty(var)) return *v;
  }
  auto list = parse_json(instances_json);
  if (list && list->is_object()) {
    auto instances = list->find("instances");
    if (instances != list->end() && instances->is_array()) {
      for (const auto& item : *instances) {
        std::string id;
        if (item.is_object()) {
          auto it = item.find("id");
          if (it != item.end() && it->is_string()) id = it->get<std::string>();
        }
        // An entry whose id is missing or not a string has an empty id and is skipped.
        if (trim(id) != "prod1") continue;
        // Only the first "prod1" entry counts, usable or not.
        auto addr = item.find("address");
        if (addr != item.end() && addr->is_string()) {
          std::string a = trim(addr->get<std::string>());
          if (!a.empty()) {
            if (a.rfind("http://", 0) == 0 || a.rfind("https://", 0) == 0) return a;
            return "https://" + a;
          }
        }
        // Reached when the "prod1" address is missing, not a string or blank; the search ends and
        // the fallback is used without a scheme being added.
        break;
      }
    }
  }
  return trim(fallback);
}

std::string get_default_backend_url() {
  return default_backend_url_from(build::kBackendInstancesJson, build::kBackendFallbackUrl);
}

}  // namespace qv::backend
