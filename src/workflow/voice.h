// Voice transcription, the dictation road: a trigger with a profile starts a
// recording; the next trigger stops it, the recording goes to the service,
// the text is pasted into the window that was in front at the start, and
// the transcription is written to the history.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "state/app.h"
#include "workflow/session.h"

namespace qv::workflow {

inline constexpr const char* kMockTranscription = "(mock transcription)";

Result<void> voice_transcription_start(state::App& app, std::optional<std::uint64_t> profile_id);
// The service's answer (or the mock answer), or the too-short object.
Result<ordered_json> stop_voice_transcription(state::App& app);
// The stop of a session already claimed (or of an empty slot).
Result<ordered_json> run_voice_stop(state::App& app, state::AppState& state, const Claim& claim);

}  // namespace qv::workflow
