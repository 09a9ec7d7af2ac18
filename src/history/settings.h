// The history and sync settings as the writes, the listing and the workflows
// read them, and the other values a history row is made with.
#pragma once

#include <optional>
#include <string>

#include "settings/records.h"
#include "settings/store.h"

namespace qv::history {

using settings::HistorySettings;
using settings::SyncSettings;

// Defaults: enabled, audio kept, 30 days. `history_retention_days` present
// but not a count of days that fits (null, a float, a negative or too large
// a number, any other value) means keep for ever. A null store gives the
// defaults.
HistorySettings read_history_settings(const settings::Store* store);
// Defaults: enabled, 7 days; any present non-boolean `sync_enabled` counts as
// on; the retention is clamped to 1..30.
SyncSettings read_sync_settings(const settings::Store* store);

// QUILLOVOX_MIN_HISTORY_SECONDS as a decimal number; 0.5 when unset,
// unparsable, negative or not a number.
double min_history_seconds();
// USERNAME, else USER, as given.
std::optional<std::string> history_user_name();

}  // namespace qv::history
