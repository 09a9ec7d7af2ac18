/*
 * Registers the hotkey commands on the command table. The hotkey map lives in the ready
 * application state behind a lock. The two edits change it through edit_hotkeys, which writes the
 * whole map to the store while that lock is still held, and the reads take the same lock. The
 * double-tap profile map goes the other way: it is written to the store first and only then handed
 * to the modifier listener.
 */
#include "hotkeys/commands.h"

#include "hotkeys/hotkey_map.h"
#include "hotkeys/modifier_listener.h"
#include "settings/keys.h"
#include "settings/profile_maps.h"
#include "state/app.h"

namespace qv::hotkeys {

namespace {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

// Runs `change` on the locked map, then writes the whole map to the store.
template <class Change>
Answer edit_hotkeys(Context& ctx, Change change) {
  // Fails with the state's error until the application is ready. The map's lock stays held through
  // the store write, so two edits reach the store in the order they were made.
  auto st = ctx.app.ready_state();
  if (!st) return std::move(st).take_error();
  auto map = (*st)->hotkeys.lock_or("lock");
  if (!map) return std::move(map).take_error();
  change(**map);
  if (auto r = persist_hotkeys(ctx.app, **map); !r) return std::move(r).take_error();
  return ordered_json(nullptr);
}

}  // namespace

void register_hotkey_commands(commands::CommandTable& table) {
  table.add("register_hotkey", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto combination = args.required<std::string>("combination");
    if (!combination) return std::move(combination).take_error();
    auto action = args.required<std::string>("action");
    if (!action) return std::move(action).take_error();
    // A combination already in the map gets its action replaced; a new one is added.
    return edit_hotkeys(ctx, [&](HotkeyMap& m) { m[*combination] = *action; });
  });
  table.add("unregister_hotkey", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto combination = args.required<std::string>("combination");
    if (!combination) return std::move(combination).take_error();
    // Erasing a combination that is not mapped leaves the map as it was but still rewrites the
    // store.
    return edit_hotkeys(ctx, [&](HotkeyMap& m) { m.erase(*combination); });
  });
  table.add("list_hotkeys", Sync, [](Context& ctx, const Args&) -> Answer {
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    auto map = (*st)->hotkeys.lock_or("lock");
    if (!map) return std::move(map).take_error();
    ordered_json out = ordered_json::object();
    for (const auto& [combination, action] : **map) out[combination] = action;
    return out;
  });
  table.add("trigger_hotkey", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto combination = args.required<std::string>("combination");
    if (!combination) return std::move(combination).take_error();
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    auto map = (*st)->hotkeys.lock_or("lock");
    if (!map) return std::move(map).take_error();
    auto it = (*map)->find(*combination);
    // Only emits the event, and runs nothing. An unmapped combination sends the text "unknown" in
    // place of an action, and the answer is null either way.
    ctx.app.emit_all("hotkey_triggered",
                     json(it == (*map)->end() ? std::string("unknown") : it->second));
    return ordered_json(nullptr);
  });
  table.add("get_double_tap_profile_map", Sync, [](Context& ctx, const Args&) -> Answer {
    auto store = ctx.app.store();
    // When the store can't be had, the read gets a null store instead of the command returning an
    // error.
    return settings::serialize_profile_map(
        settings::read_double_tap_profile_map(store ? store->get() : nullptr));
  });
  table.add("set_double_tap_profile_map", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto mapping = args.required<settings::ProfileMapping>("mapping");
    if (!mapping) return std::move(mapping).take_error();
    auto store = ctx.app.store();
    if (!store) return std::move(store).take_error();
    auto stored =
        settings::write_profile_map(**store, settings::keys::kDoubleTapProfileMap, *mapping);
    if (!stored) return std::move(stored).take_error();
    // The listener gets the mapping as stored, and only after the write succeeded. It keeps just
    // "shift" and "ctrl" with a non-blank action.
    apply_double_tap_profile_map(settings::profile_map_to_actions(*stored));
    return ordered_json(nullptr);
  });
}

}  // namespace qv::hotkeys
