/*
 * Runs the dual recording. The start refuses when a session exists. It caches the foreground
 * window, reserves a "dual" session with a fresh workflow id, announces it and starts capture.
 * Only then does it spawn the context prefetch and the max-duration timer, switch the LED on,
 * enter Recording and mark the session running. The stop claims the session, and run_dual_stop
 * enters Processing, stops capture, drops the session and its timer, then either skips a short
 * recording or uploads it (unless hardware is mocked) and writes history. The reservation's
 * generation accompanies every LED and state change.
 */
#include "workflow/dual.h"

#include "audio/capture.h"
#include "backend/transcription.h"
#include "core/log.h"
#include "core/uuid.h"
#include "desktop/frontmost.h"
#include "history/settings.h"
#include "history/writes.h"
#include "state/app_state.h"
#include "workflow/context_prefetch.h"
#include "workflow/max_duration.h"
#include "workflow/recording_end.h"
#include "workflow/recording_state.h"

namespace qv::workflow {

ordered_json to_json(const RecordingStopResult& r) {
  ordered_json j;
  // Each optional that holds nothing is written as JSON null; the keys come out in the struct's
  // member order.
  j["recording_id"] = r.recording_id ? ordered_json(*r.recording_id) : ordered_json(nullptr);
  j["bytes"] = r.bytes;
  j["duration_secs"] = r.duration_secs;
  j["backend_response"] = r.backend_response ? *r.backend_response : ordered_json(nullptr);
  j["mock"] = r.mock;
  return j;
}

Result<std::optional<std::string>> start_recording_workflow(state::App& app) {
  auto st = app.state();
  if (!st) return Err("lock");
  auto present = session_present(*st);
  if (!present) return std::move(present).take_error();
  // A second start is refused with kAlreadyActive before anything is reserved or captured.
  if (*present) return Err(kAlreadyActive);

  const std::string workflow_id = uuid_v4();
  const std::uint64_t max_seconds = read_recording_max_seconds(app);
  // The window is cached first, so the handle read just below is the one this start found in the
  // foreground.
  if (auto r = desktop::cache_foreground_window(*st); !r) return std::move(r).take_error();
  RecordingSession session;
  session.mode = "dual";
  session.workflow_id = workflow_id;
  {
    auto g = st->target_window_handle.lock_or("lock");
    if (!g) return std::move(g).take_error();
    session.target_window_handle = **g;
  }
  // Copied before the session is moved into reserve_session, because the prefetch still needs it.
  const auto target_window = session.target_window_handle;
  auto generation = reserve_session(*st, std::move(session));
  if (!generation) return std::move(generation).take_error();

  if (auto r = announce_recording(app, *st, "dual", std::nullopt, workflow_id); !r) {
    return std::move(r).take_error();
  }
  if (auto r = audio::start_audio_capture(app, audio::kSpeechSampleRate, audio::kSpeechChannels);
      !r) {
    // The prefetch and the timer are spawned only after capture has started, so a failed capture
    // never leaves them running.
    abandon_start(app, *st, workflow_id, std::nullopt);
    return std::move(r).take_error();
  }
  spawn_context_prefetch(app, workflow_id, "dual", std::nullopt, target_window);
  spawn_max_duration_timer(app, workflow_id, max_seconds);
  (void)set_workflow_led(*st, true, *generation);
  if (auto r = set_recording_state(app, RecordingState::Recording); !r) {
    undo_started_recording(app, *st, workflow_id, *generation);
    return std::move(r).take_error();
  }
  mark_session_running(*st, workflow_id);
  // The recording id is always none.
  return std::optional<std::string>();
}

Result<RecordingStopResult> stop_recording_workflow(state::App& app,
                                                    std::optional<std::uint64_t> profile_id) {
  auto st = app.state();
  if (!st) return Err("lock");
  auto claim = claim_session(*st);
  if (!claim) return std::move(claim).take_error();
  return run_dual_stop(app, *st, *claim, profile_id);
}

Result<RecordingStopResult> run_dual_stop(state::App& app, state::AppState& st, const Claim& claim,
                                          std::optional<std::uint64_t> profile_id) {
  const std::uint64_t generation = claim.generation;
  const auto& session = claim.session;
  if (auto r = set_recording_state(app, RecordingState::Processing); !r) {
    // Capture has not been stopped yet, so on this path the claim is released and recording
    // continues.
    if (session) release_claim(st, session->workflow_id);
    return std::move(r).take_error();
  }
  auto captured = audio::stop_audio_capture(app);
  // A claim of an empty slot carries no session. There is then nothing to remove, and a fresh uuid
  // serves as the workflow id below.
  if (session) {
    remove_session(st, session->workflow_id);
    cancel_max_duration_timer(session->workflow_id);
  }
  // From here every exit switches the LED off: the recording is over.
  auto led_off = [&] { (void)set_workflow_led(st, false, generation); };
  // Sends the LED off, sets the Error state and returns the original error. The state change's own
  // result is ignored, so it never replaces that error.
  auto fail = [&](Error e) -> Result<RecordingStopResult> {
    led_off();
    (void)set_workflow_state(app, st, RecordingState::Error, generation);
    return e;
  };
  if (!captured) return fail(std::move(captured).take_error());

  const std::string workflow_id = session ? session->workflow_id : uuid_v4();
  // With mocked hardware nothing is uploaded. backend_response stays empty, so the history record
  // is not announced.
  const bool skip_upload = st.mock_hardware;
  const std::string ext = recording_extension(captured->format);
  const std::string file_name = "recording." + ext;
  const double duration = captured->duration_secs;
  const double min_secs = history::min_history_seconds();

  RecordingStopResult result;
  result.bytes = captured->audio.size();
  result.duration_secs = duration;
  result.mock = st.mock_hardware;

  // A recording below the history minimum is neither uploaded nor written. The caller still gets
  // its byte count and duration, with no response.
  if (skip_short_recording(duration, min_secs)) {
    led_off();
    if (auto r = set_workflow_state(app, st, RecordingState::Idle, generation); !r) {
      return std::move(r).take_error();
    }
    return result;
  }

  std::optional<double> latency;
  if (!skip_upload) {
    auto upload = upload_recording(st, *captured, file_name, profile_id, workflow_id);
    if (!upload) return fail(std::move(upload).take_error());
    latency = upload->latency_secs;
    result.backend_response = std::move(upload->answer);
  }

  StopRecord record = begin_stop_record(app, history::TranscriptionOrigin::Dual, *captured);
  if (record.history.enabled && record.history.save_audio) {
    // Audio is saved only when history is enabled and its save-audio setting is on.
    record.audio_path = save_history_audio(app, *captured, ext, record.stop);
  }
  record.texts = read_answer_texts(result.backend_response);
  record.profile_id = profile_id;
  record.latency_secs = latency;
  // Announces only when the service actually answered.
  record.announce = result.backend_response.has_value();
  if (auto r = history::finish_transcription(app, make_transcription_end(app, record)); !r) {
    return fail(std::move(r).take_error());
  }

  led_off();
  // The LED is already off here, so a failed move to Idle returns its error without going to
  // Error.
  if (auto r = set_workflow_state(app, st, RecordingState::Idle, generation); !r) {
    return std::move(r).take_error();
  }
  return result;
}

}  // namespace qv::workflow
