/*
 * Registers the three audio commands in the command table, each in Sync mode; each body unwraps
 * its arguments or result and turns the first failure into the command's error answer.
 */
#include "audio/commands.h"

#include "audio/capture.h"

namespace qv::audio {

void register_audio_commands(commands::CommandTable& table) {
  using commands::Answer;
  using commands::Args;
  using commands::Context;
  using enum commands::Mode;
  table.add("start_audio_capture", Sync, [](Context& ctx, const Args& args) -> Answer {
    // Both arguments are required; a missing or unreadable one returns its error before any
    // capture is attempted.
    auto rate = args.required<std::uint32_t>("sampleRate");
    if (!rate) return std::move(rate).take_error();
    auto channels = args.required<std::uint16_t>("channels");
    if (!channels) return std::move(channels).take_error();
    if (auto r = start_audio_capture(ctx.app, *rate, *channels, CaptureUser::Command); !r)
      return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.add("stop_audio_capture", Sync, [](Context& ctx, const Args&) -> Answer {
    auto r = stop_audio_capture(ctx.app, CaptureUser::Command);
    if (!r) return std::move(r).take_error();
    return to_json(*r);
  });
  table.add("list_audio_input_devices", Sync, [](Context&, const Args&) -> Answer {
    return ordered_json(list_audio_input_devices());
  });
}

}  // namespace qv::audio
