#include "desktop/commands.h"

#include "desktop/frontmost.h"
#include "desktop/injection.h"
#include "state/app.h"

namespace qv::desktop {

namespace {

using commands::Answer;
using commands::Args;
using commands::Context;

}  // namespace

void register_desktop_commands(commands::CommandTable& table) {
  table.set_body("inject_text", [](Context& ctx, const Args& args) -> Answer {
    auto text = args.required<std::string>("text");
    if (!text) return std::move(text).take_error();
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    if (auto r = inject_text(ctx.app, **st, *text); !r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.set_body("cache_foreground_window", [](Context& ctx, const Args&) -> Answer {
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    if (auto r = cache_foreground_window(**st); !r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
}

}  // namespace qv::desktop
