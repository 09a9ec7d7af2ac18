#include "audio/commands.h"

#include "audio/capture.h"

namespace qv::audio {

void register_audio_commands(commands::CommandTable& table) {
  using commands::Answer;
  using commands::Args;
  using commands::Context;
  table.set_body("start_audio_capture", [](Context& ctx, const Args& args) -> Answer {
    auto rate = args.required<std::uint32_t>("sampleRate");
    if (!rate) return std::move(rate).take_error();
    auto channels = args.required<std::uint16_t>("channels");
    if (!channels) return std::move(channels).take_error();
    if (auto r = start_audio_capture(ctx.app, *rate, *channels, CaptureUser::Command); !r)
      return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.set_body("stop_audio_capture", [](Context& ctx, const Args&) -> Answer {
    auto r = stop_audio_capture(ctx.app, CaptureUser::Command);
    if (!r) return std::move(r).take_error();
    return to_json(*r);
  });
  table.set_body("list_audio_input_devices", [](Context&, const Args&) -> Answer {
    return ordered_json(list_audio_input_devices());
  });
}

}  // namespace qv::audio
