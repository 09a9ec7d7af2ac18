/*
 * Gathers every module's commands into one table. `register_all_commands` runs the core
 * registration first, then each module's own registration in a fixed order. `command_names` fills
 * a private table once and keeps the names and modes it reports.
 */
#include "app/commands.h"

#include "app/settings_commands.h"
#include "audio/commands.h"
#include "backend/commands.h"
#include "bug_report/commands.h"
#include "desktop/commands.h"
#include "history/commands.h"
#include "hotkeys/commands.h"
#include "platform/commands.h"
#include "speechmike/commands.h"
#include "storage/storage_paths.h"
#include "updates/commands.h"
#include "workflow/commands.h"

namespace qv::app {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

// The key storage mode answer is the constant "keychain", whatever the state.
void register_core_commands(commands::CommandTable& table) {
  table.add("get_runtime_storage_paths", Sync,
            [](Context& ctx, const Args&) -> Answer { return storage::to_json(ctx.app.paths()); });
  table.add("get_api_key_storage_mode", Sync,
            [](Context&, const Args&) -> Answer { return ordered_json("keychain"); });
}

void register_all_commands(commands::CommandTable& table) {
  register_core_commands(table);
  history::register_history_commands(table);
  audio::register_audio_commands(table);
  backend::register_backend_commands(table);
  platform::register_platform_commands(table);
  desktop::register_desktop_commands(table);
  workflow::register_workflow_commands(table);
  speechmike::register_speechmike_commands(table);
  hotkeys::register_hotkey_commands(table);
  app::register_settings_commands(table);
  bug_report::register_bug_report_commands(table);
  updates::register_updates_commands(table);
}

const std::vector<commands::CommandInfo>& command_names() {
  // The names point into the table, which lives as long as the list.
  static commands::CommandTable table;
  // The lambda runs only once, under the language's thread-safe static initialization. Every later
  // call returns the same vector.
  static const std::vector<commands::CommandInfo> names = [] {
    register_all_commands(table);
    return table.names();
  }();
  return names;
}

}  // namespace qv::app
