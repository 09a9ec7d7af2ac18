// What the voice and dual stops share: the recording's file name, the
// too-short rule, the end of the transcription (history row, cloud push,
// retention) built from the service's answer, and the LED and final state
// a stop sets only while no newer recording has started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "core/json.h"
#include "core/result.h"
#include "history/finish.h"
#include "state/app.h"
#include "workflow/recording_state.h"

namespace qv::workflow {

// "mp3" or "ogg" after the capture's format.
std::string recording_extension(const std::string& format);

// Logs the warning of a recording below the minimum length and says
// whether it is one.
bool skip_short_recording(double duration_secs, double min_secs);

// The texts and model of a service answer (all absent without one).
struct AnswerTexts {
  std::optional<std::string> text;
  std::optional<std::string> primary;
  std::optional<std::string> secondary;
  std::optional<std::string> expected;
  std::optional<std::string> model;
};
AnswerTexts read_answer_texts(const std::optional<ordered_json>& answer);

// Everything the history row and the push are made from.
struct StopRecord {
  history::TranscriptionOrigin origin = history::TranscriptionOrigin::Voice;
  history::HistorySettings history;
  AnswerTexts texts;
  std::optional<std::uint64_t> profile_id;
  std::optional<double> latency_secs;
  std::optional<std::string> audio_path;
  std::string file_name;
  double duration_secs = 0;
  history::UtcInstant stop;
  history::UtcInstant start;
  bool announce = true;
};
// The record of a recording that stopped now: the file name, the length,
// the stop and start times and the history settings.
StopRecord begin_stop_record(state::App& app, history::TranscriptionOrigin origin,
                             const audio::AudioCaptureResult& captured);
// Adds the user name, the sync settings and, when sync is on and the text is
// not blank, a sync id with the push's content and metadata.
history::TranscriptionEnd make_transcription_end(state::App& app, const StopRecord& record);

// The store's history settings (the defaults without a store).
history::HistorySettings app_history_settings(state::App& app);

// The record LED, and the state, of a workflow: applied only while
// `generation` is still the newest recording's. A stop's LED off and state
// that a newer start overtook are kept, and applied should that start fail.
Result<void> set_workflow_led(state::AppState& state, bool on, std::uint64_t generation);
Result<void> set_workflow_state(state::App& app, state::AppState& state, RecordingState value,
                                std::uint64_t generation);

// The start's announcement of the recording to the service (context begin,
// awaited). On failure the session is removed and the error is
// "context prefetch begin failed: {}" (or "backend lock poisoned"); a
// refused or unreachable announcement also sets the error state, so the
// badge and the header show that nothing is being recorded.
Result<void> announce_recording(state::App& app, state::AppState& state, const std::string& mode,
                                std::optional<std::uint64_t> profile_id,
                                const std::string& workflow_id);

// Keeps the recording in the history's folder; a failure is logged and
// gives none.
std::optional<std::string> save_history_audio(state::App& app,
                                              const audio::AudioCaptureResult& captured,
                                              const std::string& ext, history::UtcInstant stop);

// The upload of a finished recording on a copy of the service client: the
// answer and the seconds it took, or "lock" or the service error's text.
struct Upload {
  ordered_json answer;
  double latency_secs = 0;
};
Result<Upload> upload_recording(state::AppState& state, const audio::AudioCaptureResult& captured,
                                const std::string& file_name,
                                std::optional<std::uint64_t> profile_id,
                                const std::string& workflow_id);

// A start that fails after reserving the slot: the stop it overtook comes
// back into force (its LED off and state, applied now when it already
// ended), then `failure_state` is set, if any, and the slot is emptied.
void abandon_start(state::App& app, state::AppState& state, const std::string& workflow_id,
                   std::optional<RecordingState> failure_state);

// A start that fails after its capture began leaves nothing running: the
// capture is stopped (its recording dropped), the LED switched off, the
// timer cancelled and the session removed.
void undo_started_recording(state::App& app, state::AppState& state, const std::string& workflow_id,
                            std::uint64_t generation);

}  // namespace qv::workflow
