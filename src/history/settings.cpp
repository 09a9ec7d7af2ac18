/*
 * Reads the history and sync settings from the settings store, using defaults wherever a key is
 * absent or malformed. It also reads the minimum recording length and the user name from the
 * environment.
 */
#include "history/settings.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/env.h"
#include "core/json.h"
#include "core/text.h"
#include "settings/keys.h"
#include "settings/readers.h"

namespace qv::history {

HistorySettings read_history_settings(const settings::Store* store) {
  HistorySettings s;
  // 30 applies only while the key is absent.
  s.retention_days = 30;
  if (store == nullptr) return s;
  if (auto v = store->get(settings::keys::kHistoryEnabled); v && v->is_boolean())
    s.enabled = v->get<bool>();
  if (auto v = store->get(settings::keys::kHistorySaveAudio); v && v->is_boolean())
    s.save_audio = v->get<bool>();
  if (auto v = store->get(settings::keys::kHistoryRetentionDays)) {
    // A present key clears the default first, so only a whole number that fits in 32 bits restores
    // a limit; 5000000000 means no limit.
    s.retention_days = std::nullopt;
    if (is_non_negative_integer(*v)) {
      auto days = v->get<std::uint64_t>();
      if (days <= std::numeric_limits<std::uint32_t>::max()) {
        s.retention_days = static_cast<std::uint32_t>(days);
      }
    }
  }
  return s;
}

SyncSettings read_sync_settings(const settings::Store* store) {
  SyncSettings s;
  if (store == nullptr) return s;
  if (auto v = store->get(settings::keys::kSyncEnabled))
    s.enabled = v->is_boolean() ? v->get<bool>() : true;
  std::uint64_t days = 7;
  if (auto v = store->get(settings::keys::kSyncRetentionDays); v && is_non_negative_integer(*v)) {
    days = v->get<std::uint64_t>();
  }
  // 0 becomes 1 and 90 becomes 30; an absent or malformed value gives 7.
  if (days == 0) days = 1;
  if (days > 30) days = 30;
  s.retention_days = static_cast<std::uint32_t>(days);
  return s;
}

double min_history_seconds() {
  constexpr double kDefault = 0.5;
  auto raw = env_text("QUILLOVOX_MIN_HISTORY_SECONDS");
  if (!raw) return kDefault;
  std::string text = trim(*raw);
  if (text.empty()) return kDefault;
  // A decimal number with nothing after it (strtod would also take hex).
  const char* begin = text.c_str();
  char* end = nullptr;
  // Rejecting x and p keeps out hexadecimal forms such as "0x10", which strtod would accept.
  bool plain = text.find_first_of("xXpP") == std::string::npos;
  double v = std::strtod(begin, &end);
  // Trailing characters, as in "1.5s", give the default.
  if (!plain || end != begin + text.size() || std::isnan(v) || v < 0) return kDefault;
  return v;
}

std::optional<std::string> history_user_name() {
  // USERNAME is used whenever env_text returns a value for it.
  if (auto v = env_text("USERNAME")) return v;
  return env_text("USER");
}

}  // namespace qv::history
