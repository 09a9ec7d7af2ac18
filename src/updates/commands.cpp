/*
 * Registers two asynchronous updater commands in the command table. Each handler unwraps its
 * arguments and the updater's result in turn and returns the first error as the answer.
 */
#include "updates/commands.h"

#include "state/app.h"
#include "updates/updater.h"

namespace qv::updates {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

void register_updates_commands(commands::CommandTable& table) {
  table.add("updater_check_channel", Async, [](Context& ctx, const Args& args) -> Answer {
    // Both arguments are optional; a wrongly typed one is an error answer. `found` holds an
    // optional: when no update is found, the answer is JSON null.
    auto channel = args.optional<std::string>("channel");
    if (!channel) return std::move(channel).take_error();
    auto allow = args.optional<bool>("allowDowngrades");
    if (!allow) return std::move(allow).take_error();
    auto found = updater_check_channel(ctx.app, *channel, *allow);
    if (!found) return std::move(found).take_error();
    if (!*found) return ordered_json(nullptr);
    return jr::to_ordered_json(**found);
  });
  // Installation ignores the arguments and answers null once it succeeds.
  table.add("updater_install_channel", Async, [](Context& ctx, const Args&) -> Answer {
    auto done = updater_install_channel(ctx.app);
    if (!done) return std::move(done).take_error();
    return ordered_json(nullptr);
  });
}

}  // namespace qv::updates
