/*
 * Registers the synchronous SpeechMike commands on a command table. Each handler parses its
 * arguments first, then reaches the application state, the device manager or the settings store,
 * and answers JSON null on success or the first error it meets. The LED and action commands need
 * the manager through speechmike_part, and the mock press needs the mock device. The profile-map
 * commands work on the store and push a saved map to the manager when one exists.
 */
#include "speechmike/commands.h"

#include "settings/keys.h"
#include "settings/profile_maps.h"
#include "speechmike/callbacks.h"

namespace qv::speechmike {

namespace {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;

// Fails unless the state, its SpeechMike part and that part's manager all exist, so callers may
// dereference the manager without further checks.
Result<std::shared_ptr<SpeechMikePart>> speechmike_part(Context& ctx) {
  auto st = ctx.app.state();
  if (!st || !st->speechmike || !st->speechmike->manager)
    return Err("application state is not ready");
  return st->speechmike;
}

}  // namespace

void register_speechmike_commands(commands::CommandTable& table) {
  table.add("get_speechmike_status", Sync, [](Context& ctx, const Args&) -> Answer {
    auto st = ctx.app.ready_state();
    if (!st) return std::move(st).take_error();
    return ordered_json(speechmike_connected(**st));
  });
  table.add("set_record_led", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto enabled = args.required<bool>("enabled");
    if (!enabled) return std::move(enabled).take_error();
    auto part = speechmike_part(ctx);
    if (!part) return std::move(part).take_error();
    if (auto r = set_record_led(*(*part)->manager, *enabled); !r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.add("mock_speechmike_press", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto mask = args.required<std::uint16_t>("mask");
    if (!mask) return std::move(mask).take_error();
    auto st = ctx.app.state();
    // Without a mock device the press is refused with the same text a failed device open gives.
    if (!st || !st->speechmike || !st->speechmike->mock) return Err(kDeviceUnavailable);
    // Queues the pressed mask and then an all-released report, so each set bit rises once and
    // clears again, ready for the next press of the same buttons.
    for (auto& report : mock_press_reports(*mask))
      st->speechmike->mock->push_mock_report(std::move(report));
    return ordered_json(nullptr);
  });
  table.add("configure_speechmike_actions", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto mapping = args.required<ActionMap>("mapping");
    if (!mapping) return std::move(mapping).take_error();
    auto part = speechmike_part(ctx);
    if (!part) return std::move(part).take_error();
    configure_speechmike_actions(*(*part)->manager, *mapping);
    return ordered_json(nullptr);
  });
  table.add("get_speechmike_profile_map", Sync, [](Context& ctx, const Args&) -> Answer {
    auto store = ctx.app.store();
    // With no store available, a null store pointer is passed to the reader.
    return settings::serialize_profile_map(
        settings::read_speechmike_profile_map(store ? store->get() : nullptr));
  });
  table.add("set_speechmike_profile_map", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto mapping = args.required<settings::ProfileMapping>("mapping");
    if (!mapping) return std::move(mapping).take_error();
    auto store = ctx.app.store();
    if (!store) return std::move(store).take_error();
    auto stored =
        settings::write_profile_map(**store, settings::keys::kSpeechMikeProfileMap, *mapping);
    if (!stored) return std::move(stored).take_error();
    // The map is saved even when the manager is not ready. It is applied to a running manager only
    // when one exists, using the stored form returned by the write rather than the raw argument.
    if (auto part = speechmike_part(ctx)) {
      configure_speechmike_actions(*(*part)->manager, settings::profile_map_to_actions(*stored));
    }
    return ordered_json(nullptr);
  });
}

}  // namespace qv::speechmike
