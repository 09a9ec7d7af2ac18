#include "workflow/commands.h"

#include "state/app.h"
#include "workflow/dual.h"
#include "workflow/file_transcription.h"
#include "workflow/recording_state.h"
#include "workflow/text_action.h"
#include "workflow/voice.h"

namespace qv::workflow {

using commands::Answer;
using commands::Args;
using commands::Context;

void register_workflow_commands(commands::CommandTable& table) {
  table.set_body("start_recording_workflow", [](Context& ctx, const Args&) -> Answer {
    auto r = start_recording_workflow(ctx.app);
    if (!r) return std::move(r).take_error();
    ordered_json info;
    info["recording_id"] = *r ? ordered_json(**r) : ordered_json(nullptr);
    return info;
  });
  table.set_body("stop_recording_workflow", [](Context& ctx, const Args& args) -> Answer {
    auto profile_id = args.optional<std::uint64_t>("profileId");
    if (!profile_id) return std::move(profile_id).take_error();
    auto r = stop_recording_workflow(ctx.app, *profile_id);
    if (!r) return std::move(r).take_error();
    return to_json(*r);
  });
  table.set_body("start_voice_transcription", [](Context& ctx, const Args&) -> Answer {
    auto r = voice_transcription_start(ctx.app, std::nullopt);
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.set_body("stop_voice_transcription", [](Context& ctx, const Args&) -> Answer {
    return stop_voice_transcription(ctx.app);
  });
  table.set_body("get_recording_state", [](Context& ctx, const Args&) -> Answer {
    auto event = get_recording_state(ctx.app);
    if (!event) return std::move(event).take_error();
    return ordered_json(*event);
  });
  table.set_body("set_recording_state", [](Context& ctx, const Args& args) -> Answer {
    auto value = args.required<std::string>("value");
    if (!value) return std::move(value).take_error();
    auto r = set_recording_state(ctx.app, recording_state_from_command(*value));
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.set_body("trigger_text_action", [](Context& ctx, const Args& args) -> Answer {
    auto mock_text = args.optional<std::string>("mockText");
    if (!mock_text) return std::move(mock_text).take_error();
    return run_text_action_workflow(ctx.app, *mock_text);
  });
  table.set_body("backend_transcribe_file", [](Context& ctx, const Args& args) -> Answer {
    auto path = args.required<std::string>("filePath");
    if (!path) return std::move(path).take_error();
    auto filename = args.optional<std::string>("filename");
    if (!filename) return std::move(filename).take_error();
    auto profile_id = args.optional<std::uint64_t>("profileId");
    if (!profile_id) return std::move(profile_id).take_error();
    return backend_transcribe_file(ctx.app, *path, *filename, *profile_id);
  });
}

}  // namespace qv::workflow
