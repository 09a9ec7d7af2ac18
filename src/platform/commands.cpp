/*
 * Registers three synchronous commands. The context snapshot and the runtime identity both need
 * the application version, so they answer the state's error until the application is ready. The
 * document scan needs no state.
 */
#include "platform/commands.h"

#include "platform/context_capture.h"
#include "platform/identity.h"
#include "state/app.h"

namespace qv::platform {

namespace {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

}  // namespace

void register_platform_commands(commands::CommandTable& table) {
  table.add("debug_capture_context_snapshot", Sync, [](Context& ctx, const Args&) -> Answer {
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    // The snapshot is tagged "debug" and carries the running version.
    return capture_context_snapshot(std::string("debug"), (*st)->app_version);
  });
  table.add("debug_capture_document_scan", Sync,
            [](Context&, const Args&) -> Answer { return capture_document_scan(); });
  table.add("get_runtime_identity", Sync, [](Context& ctx, const Args&) -> Answer {
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    return to_json(runtime_identity((*st)->app_version));
  });
}

}  // namespace qv::platform
