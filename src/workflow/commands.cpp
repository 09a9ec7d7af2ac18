/*
 * Registers the recording-workflow commands in a command table, each as a lambda that reads its
 * arguments from Args, calls the matching workflow function and turns the result into an Answer.
 * Each argument read and each call result is checked first, and an error is returned as the answer
 * as it stands, so a bad argument stops the command before any workflow runs.
 */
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
using enum commands::Mode;

void register_workflow_commands(commands::CommandTable& table) {
  table.add("start_recording_workflow", Async, [](Context& ctx, const Args&) -> Answer {
    auto r = start_recording_workflow(ctx.app);
    if (!r) return std::move(r).take_error();
    ordered_json info;
    // The inner optional decides the value: the recording id when the start produced one, else
    // JSON null.
    info["recording_id"] = *r ? ordered_json(**r) : ordered_json(nullptr);
    return info;
  });
  table.add("stop_recording_workflow", Async, [](Context& ctx, const Args& args) -> Answer {
    // profileId may be absent; only a failure reading it ends the command, with that error as the
    // answer.
    auto profile_id = args.optional<std::uint64_t>("profileId");
    if (!profile_id) return std::move(profile_id).take_error();
    auto r = stop_recording_workflow(ctx.app, *profile_id);
    if (!r) return std::move(r).take_error();
    return to_json(*r);
  });
  table.add("start_voice_transcription", Async, [](Context& ctx, const Args&) -> Answer {
    auto r = voice_transcription_start(ctx.app, std::nullopt);
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  // The result of stop_voice_transcription is the answer directly, with no conversion here.
  table.add("stop_voice_transcription", Async,
            [](Context& ctx, const Args&) -> Answer { return stop_voice_transcription(ctx.app); });
  table.add("get_recording_state", Sync, [](Context& ctx, const Args&) -> Answer {
    auto event = get_recording_state(ctx.app);
    if (!event) return std::move(event).take_error();
    return ordered_json(*event);
  });
  table.add("set_recording_state", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto value = args.required<std::string>("value");
    if (!value) return std::move(value).take_error();
    // The text is mapped by recording_state_from_command before the state is set; a successful set
    // answers null.
    auto r = set_recording_state(ctx.app, recording_state_from_command(*value));
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
  });
  table.add("trigger_text_action", Async, [](Context& ctx, const Args& args) -> Answer {
    auto mock_text = args.optional<std::string>("mockText");
    if (!mock_text) return std::move(mock_text).take_error();
    return run_text_action_workflow(ctx.app, *mock_text);
  });
  table.add("backend_transcribe_file", Async, [](Context& ctx, const Args& args) -> Answer {
    // filePath is required, while filename and profileId are optional; they are read in this
    // order, so the first one that fails is the error reported.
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
