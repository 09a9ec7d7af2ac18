// Bodies owned by the application core.
#include "audio/commands.h"
#include "backend/commands.h"
#include "backend/config.h"
#include "bug_report/commands.h"
#include "commands/table.h"
#include "history/commands.h"
#include "platform/platform_commands.h"
#include "speechmike/commands.h"
#include "storage/storage_paths.h"
#include "updates/commands.h"
#include "workflow/commands.h"

namespace qv::commands {

// Attaches bodies to three command names; each ignores its context and arguments and answers a
// JSON value built from storage paths, the default backend address or a fixed text.
void register_core_commands(CommandTable& table) {
  table.set_body("get_runtime_storage_paths", [](Context&, const Args&) -> Answer {
    return storage::to_json(storage::runtime_storage_paths());
  });
  table.set_body("get_default_backend_url", [](Context&, const Args&) -> Answer {
    return ordered_json(backend::get_default_backend_url());
  });
  // The storage mode answer is the constant "keychain"; no setting is consulted.
  table.set_body("get_api_key_storage_mode",
                 [](Context&, const Args&) -> Answer { return ordered_json("keychain"); });
}

// Core bodies are attached first, then each module's registration runs in this order; `names()`
// later lists commands in the order they were added.
void register_all_commands(CommandTable& table) {
  register_core_commands(table);
  history::register_history_commands(table);
  audio::register_audio_commands(table);
  backend::register_backend_commands(table);
  platform::register_platform_commands(table);
  workflow::register_workflow_commands(table);
  speechmike::register_devices_commands(table);
  bug_report::register_bug_report_commands(table);
  updates::register_updates_commands(table);
}

}  // namespace qv::commands
