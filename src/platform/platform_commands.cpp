/*
 * Registers the desktop integration commands on the command table. Each body checks its arguments
 * and the application state first, then calls the platform or workflow function and returns JSON
 * null or the result.
 */
#include "platform/platform_commands.h"

#include "platform/context_capture.h"
#include "platform/frontmost.h"
#include "platform/identity.h"
#include "platform/injection.h"
#include "workflow/recording_state.h"

namespace qv::platform {

namespace {

using commands::Answer;
using commands::Args;
using commands::Context;

// Commands that arrive before the application state exists get an error here instead of
// dereferencing a null state.
Result<std::shared_ptr<state::AppState>> app_state(Context& ctx) {
  auto st = ctx.app.state();
  if (!st) return Err("application state is not ready");
  return st;
}

}  // namespace

void register_platform_commands(commands::CommandTable& table) {
  // The "text" argument is checked before the state, so a missing argument is reported even when
  // the state is not ready.
  table.set_body("inject_text", [](Context& ctx, const Args& args) -> Answer {
    auto text = args.required<std::string>("text");
    if (!text) return std::move(text).take_error();
    auto st = app_state(ctx);
    if (!st) return std::move(st).take_error();
    if (auto r = inject_text(ctx.app, **st, *text); !r) return std::move(r).take_error();
    // A JSON null answer means the command succeeded and has no value.
    return ordered_json(nullptr);
  });
  table.set_body("cache_foreground_window", [](Context& ctx, const Args&) -> Answer {
    auto st = app_state(ctx);
    if (!st) return std::move(st).take_error();
    if (auto r = cache_foreground_window(**st); !r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.set_body("debug_capture_context_snapshot", [](Context& ctx, const Args&) -> Answer {
    auto st = app_state(ctx);
    if (!st) return std::move(st).take_error();
    // Debug snapshots always report the recording mode "debug".
    return capture_context_snapshot(std::string("debug"), (*st)->app_version);
  });
  table.set_body("debug_capture_document_scan",
                 [](Context&, const Args&) -> Answer { return capture_document_scan(); });
  table.set_body("get_runtime_identity", [](Context& ctx, const Args&) -> Answer {
    auto st = app_state(ctx);
    if (!st) return std::move(st).take_error();
    return to_json(runtime_identity((*st)->app_version));
  });
  table.set_body("get_recording_state", [](Context& ctx, const Args&) -> Answer {
    // The recording state is read from the app itself, not from the state object, so no readiness
    // check is made here.
    auto event = workflow::get_recording_state(ctx.app);
    if (!event) return std::move(event).take_error();
    return ordered_json(*event);
  });
  table.set_body("set_recording_state", [](Context& ctx, const Args& args) -> Answer {
    auto value = args.required<std::string>("value");
    if (!value) return std::move(value).take_error();
    // The command's text value is converted with `recording_state_from_command` before it is set.
    // Any error from that conversion or from setting the state is returned.
    auto r = workflow::set_recording_state(ctx.app, workflow::recording_state_from_command(*value));
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
}

}  // namespace qv::platform
