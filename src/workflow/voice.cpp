/*
 * Runs one voice dictation session from start to stop. The start checks that no session is present
 * and that a profile id was given, remembers the foreground window and reserves a session under a
 * generation number. It then announces the recording, starts the capture, prefetches context,
 * lights the LED, enters the recording state and arms the max-duration timer. The stop takes a
 * claimed session through processing: it stops the capture, removes the session, then either skips
 * a too-short recording or gets the service's answer, pastes the text, writes the history and ends
 * idle or in error. The generation passed to the LED and state calls ties each change to the
 * session that asked for it.
 */
#include "workflow/voice.h"

#include <string_view>

#include "audio/capture.h"
#include "backend/transcription.h"
#include "core/env.h"
#include "core/log.h"
#include "core/private_file.h"
#include "core/uuid.h"
#include "desktop/frontmost.h"
#include "desktop/injection.h"
#include "history/settings.h"
#include "history/writes.h"
#include "telemetry/telemetry.h"
#include "workflow/context_prefetch.h"
#include "workflow/max_duration.h"
#include "workflow/recording_end.h"
#include "workflow/recording_state.h"

namespace qv::workflow {

namespace {

constexpr const char* kTarget = log::kCommandsTarget;
// The self-test writes this exact text after "start_error:" when a voice start is refused, so
// changing it changes that result file.
constexpr const char* kProfileRequired = "voice profile id required (configure triggers)";

// QUILLOVOX_SAVE_AUDIO: the last recording as "quillovox-last.<ext>" in the
// recordings folder, else in /tmp.
void save_debug_copy(state::App& app, const audio::AudioCaptureResult& captured,
                     const std::string& ext) {
  // The flag is checked first, so with it off no path is built and nothing is written.
  if (!env_flag("QUILLOVOX_SAVE_AUDIO")) return;
  const std::string name = "quillovox-last." + ext;
  const auto& dir = app.paths().recordings_dir;
  // The file name is fixed, so every recording goes to the same path; with no recordings folder
  // and ext "mp3" it is /tmp/quillovox-last.mp3.
  const std::string path = dir ? *dir + "/" + name : "/tmp/" + name;
  // The audio bytes are viewed as characters without a copy. A failed write only logs a warning,
  // and the stop carries on.
  auto written = replace_private_file(
      path, std::string_view(reinterpret_cast<const char*>(captured.audio.data()),
                             captured.audio.size()));
  if (!written) {
    log::warn(kTarget, "Failed to save audio to {}: {}", path, written.error());
  } else {
    log::info(kTarget, "Saved audio capture to {}", path);
  }
}

// The session's window and application become the paste target again, in
// case another start or a text action remembered others meanwhile.
void restore_paste_target(state::AppState& st, const RecordingSession& session) {
  // Each field is written only when the session holds a value. A poisoned lock is skipped without
  // an error, and the value held now stays.
  if (session.target_window_handle) {
    auto g = st.target_window_handle.lock();
    if (!g.poisoned()) *g = session.target_window_handle;
  }
  if (session.frontmost_app_id) {
    auto g = st.foreground_app.lock();
    if (!g.poisoned()) *g = session.frontmost_app_id;
  }
}

// The log line, the debug copy and the telemetry of a captured recording.
void note_captured_audio(state::App& app, const audio::AudioCaptureResult& captured,
                         const std::string& ext) {
  // The duration worked out from the samples is logged next to the reported one so the two can be
  // compared; for example, 32000 samples at 16000 Hz on 1 channel give 2.00 s.
  const double derived = static_cast<double>(captured.sample_count) /
                         (static_cast<double>(captured.sample_rate) * captured.channels);
  log::info(kTarget,
            "Audio captured: format={} bytes={} duration_secs={:.2f} derived_secs={:.2f} "
            "sample_rate={} channels={}",
            captured.format, captured.audio.size(), captured.duration_secs, derived,
            captured.sample_rate, captured.channels);
  save_debug_copy(app, captured, ext);
  // Only the sizes and the format figures go to telemetry, not the audio.
  telemetry::telemetry_record(app.telemetry_path(), "voice_transcription.audio",
                              json{{"bytes", captured.audio.size()},
                                   {"channels", captured.channels},
                                   {"duration_secs", captured.duration_secs},
                                   {"sample_rate", captured.sample_rate}});
}

// A recording too short to transcribe: announced as skipped, then idle.
Result<ordered_json> skip_voice_recording(state::App& app, state::AppState& st, double duration,
                                          std::uint64_t generation) {
  // The same object is broadcast and returned, so the caller and the listeners see the same empty
  // text and the reason min_duration.
  json skipped{
      {"duration_secs", duration}, {"reason", "min_duration"}, {"skipped", true}, {"text", ""}};
  app.emit_all("transcription_result", skipped);
  telemetry::telemetry_record(
      app.telemetry_path(), "voice_transcription.completed",
      json{{"duration_secs", duration}, {"skipped", true}, {"success", false}, {"text_len", 0}});
  // Going idle uses the session's generation; if that fails, the error is returned instead of the
  // skipped object.
  if (auto r = set_workflow_state(app, st, RecordingState::Idle, generation); !r) {
    return std::move(r).take_error();
  }
  return ordered_json(skipped);
}

// The service's answer to the recording (the mock service's fixed one) and
// its latency.
Result<Upload> voice_answer(state::AppState& st, const audio::AudioCaptureResult& captured,
                            const std::string& file_name, std::optional<std::uint64_t> profile_id,
                            const std::string& workflow_id) {
  // The guard lives only for this if statement, so the backend lock is only taken and let go. An
  // error from it ends the stop, and the upload below runs without the lock held.
  if (auto g = st.backend.lock_or("lock"); !g) return std::move(g).take_error();
  // The mock answers with the fixed text and a latency of 0, without any upload.
  if (st.mock_backend) return Upload{ordered_json{{"text", kMockTranscription}}, 0};
  return upload_recording(st, captured, file_name, profile_id, workflow_id);
}

// Pastes the transcribed text into the session's window and announces the
// result. True when the text could not be pasted.
bool deliver_voice_text(state::App& app, state::AppState& st,
                        const std::optional<RecordingSession>& session, const ordered_json& answer,
                        const std::optional<std::string>& transcribed) {
  // An answer without text is broadcast with its raw form and an empty text. It returns false, so
  // the caller treats it as no paste failure and goes idle.
  if (!transcribed) {
    log::warn(kTarget, "Transcription response missing text");
    app.emit_all("transcription_result", json{{"raw", json(answer)}, {"text", ""}});
    telemetry::telemetry_record(app.telemetry_path(), "voice_transcription.completed",
                                json{{"success", false}, {"text_len", 0}});
    return false;
  }
  const std::string& text = *transcribed;
  log::info(kTarget, "Transcription received (len={})", text.size());
  // The session's window, whatever was remembered since its start; when the
  // session has none, the one remembered as the text arrives.
  const desktop::PasteTarget target = session && session->frontmost_app_id
                                          ? desktop::PasteTarget(session->frontmost_app_id)
                                          : desktop::remembered_window(st);
  // On the lane, so the injections asked before this one keep their target.
  auto injected = desktop::injection_lane().run([&] {
    if (session) restore_paste_target(st, *session);
    return desktop::inject_text(app, st, text, target);
  });
  // A paste failure is only logged here; the result is still broadcast and the failure goes to
  // telemetry and the return value.
  if (!injected) log::warn(kTarget, "Voice transcription inject failed: {}", injected.error());
  app.emit_all("transcription_result", json{{"raw", json(answer)}, {"text", text}});
  telemetry::telemetry_record(
      app.telemetry_path(), "voice_transcription.completed",
      json{{"inject_error", injected ? json(nullptr) : json(injected.error())},
           {"injected", injected.ok()},
           {"success", injected.ok()},
           {"text_len", text.size()}});
  return !injected;
}

}  // namespace

// Steps that fail after the session is reserved undo it in different ways: abandon_start after a
// capture failure, undo_started_recording after a state failure.
Result<void> voice_transcription_start(state::App& app, std::optional<std::uint64_t> profile_id) {
  auto st = app.state();
  // When the app state cannot be had, the start fails with "lock".
  if (!st) return Err("lock");
  auto present = session_present(*st);
  if (!present) return std::move(present).take_error();
  // A start while a session exists is refused with kAlreadyActive and changes nothing.
  if (*present) {
    log::warn(kTarget, "Voice transcription already active, ignoring start request");
    return Err(kAlreadyActive);
  }
  log::info(kTarget, "Voice transcription start requested");
  if (!profile_id) {
    log::warn(kTarget, "Voice transcription requested without profile id (configure triggers).");
    (void)set_recording_state(app, RecordingState::Error);
    return Err(kProfileRequired);
  }
  log::info(kTarget, "Voice transcription profile_id={}", log::some_or_none(profile_id));

  // Each start gets a fresh workflow id, which later keys the session, the timer, the prefetch and
  // the claim release.
  const std::string workflow_id = uuid_v4();
  // The limit is read once at the start; a settings change during the recording does not move this
  // session's timer.
  const std::uint64_t max_seconds = read_recording_max_seconds(app);
  // The window remembered now, as written: a paste's write-back of its own
  // window a moment later does not take its place.
  auto remembered = desktop::cache_foreground_window(*st);
  if (!remembered) return std::move(remembered).take_error();

  RecordingSession session;
  session.profile_id = profile_id;
  session.mode = "voice";
  session.workflow_id = workflow_id;
  {
    // The handle is copied out under the lock into the session, so later changes to the shared
    // handle do not reach this session.
    auto g = st->target_window_handle.lock_or("lock");
    if (!g) return std::move(g).take_error();
    session.target_window_handle = **g;
  }
  session.frontmost_app_id = std::move(*remembered);
  // Copied before the session is moved into the reservation, for the prefetch below.
  const auto target_window = session.target_window_handle;
  auto generation = reserve_session(*st, std::move(session));
  if (!generation) {
    // The reservation can still answer kAlreadyActive after the check above passed. That case gets
    // the same warning, and any other error is returned without one.
    if (generation.error() == kAlreadyActive) {
      log::warn(kTarget, "Voice transcription already active, ignoring start request");
    }
    return std::move(generation).take_error();
  }

  if (auto r = announce_recording(app, *st, "voice", profile_id, workflow_id); !r) return r;
  telemetry::telemetry_record(app.telemetry_path(), "voice_transcription.start",
                              json{{"mode", "voice"}});

  // A capture that does not start drops the reservation through abandon_start and leaves the state
  // at Error.
  if (auto r = audio::start_audio_capture(app, audio::kSpeechSampleRate, audio::kSpeechChannels);
      !r) {
    abandon_start(app, *st, workflow_id, RecordingState::Error);
    return r;
  }
  spawn_context_prefetch(app, workflow_id, "voice", profile_id, target_window);
  // An LED failure is only a warning; the recording goes on.
  if (auto r = set_workflow_led(*st, true, *generation); !r) {
    log::warn(kTarget, "Failed to set SpeechMike LED on: {}", r.error());
  }
  // When the recording state cannot be set, undo_started_recording gets the generation so that it
  // undoes only this start.
  if (auto r = set_recording_state(app, RecordingState::Recording); !r) {
    undo_started_recording(app, *st, workflow_id, *generation);
    return r;
  }
  // The timer is armed only after the state is Recording, and the session is marked running last,
  // once every step has worked.
  spawn_max_duration_timer(app, workflow_id, max_seconds);
  mark_session_running(*st, workflow_id);
  return Ok();
}

Result<ordered_json> stop_voice_transcription(state::App& app) {
  log::info(kTarget, "Voice transcription stop requested");
  auto st = app.state();
  if (!st) return Err("lock");
  // Claiming first makes this caller the only one to stop the session; a claim error ends the stop
  // before any state change.
  auto claim = claim_session(*st);
  if (!claim) return std::move(claim).take_error();
  return run_voice_stop(app, *st, *claim);
}

// The claim may hold no session (an empty slot). Then the workflow id is a fresh one, there is no
// profile id, and no session is removed and no timer is cancelled.
Result<ordered_json> run_voice_stop(state::App& app, state::AppState& st, const Claim& claim) {
  const std::uint64_t generation = claim.generation;
  const auto& session = claim.session;
  // If Processing cannot be set, the claim is released so that the session is not left claimed,
  // and the error is returned.
  if (auto r = set_recording_state(app, RecordingState::Processing); !r) {
    if (session) release_claim(st, session->workflow_id);
    return std::move(r).take_error();
  }
  if (auto r = set_workflow_led(st, false, generation); !r) {
    log::warn(kTarget, "Failed to set SpeechMike LED off: {}", r.error());
  }
  // The capture is stopped before the session is removed, and the session is removed even when the
  // capture failed.
  auto captured = audio::stop_audio_capture(app);
  if (session) {
    // Claimed, so nobody else removes it; a new recording may start now.
    remove_session(st, session->workflow_id);
    cancel_max_duration_timer(session->workflow_id);
  }
  // A capture failure ends the session in Error under its generation; nothing goes to the service
  // or the history.
  if (!captured) {
    (void)set_workflow_state(app, st, RecordingState::Error, generation);
    return std::move(captured).take_error();
  }

  const std::string workflow_id = session ? session->workflow_id : uuid_v4();
  const std::optional<std::uint64_t> profile_id =
      session ? session->profile_id : std::optional<std::uint64_t>();
  const std::string ext = recording_extension(captured->format);
  note_captured_audio(app, *captured, ext);

  StopRecord record = begin_stop_record(app, history::TranscriptionOrigin::Voice, *captured);
  record.profile_id = profile_id;
  const double duration = record.duration_secs;
  const double min_secs = history::min_history_seconds();
  // The audio is kept in the history only when history and audio saving are both on and the
  // recording reaches the history minimum. For example, with a minimum of 1.0 s a 0.5 s recording
  // saves no audio file.
  if (record.history.enabled && duration >= min_secs && record.history.save_audio) {
    record.audio_path = save_history_audio(app, *captured, ext, record.stop);
  }

  // A skipped recording returns before any upload, paste or history write.
  if (skip_short_recording(duration, min_secs)) {
    return skip_voice_recording(app, st, duration, generation);
  }

  // A failure here ends in the error state, not in "processing".
  auto upload = voice_answer(st, *captured, record.file_name, profile_id, workflow_id);
  if (!upload) {
    (void)set_workflow_state(app, st, RecordingState::Error, generation);
    return std::move(upload).take_error();
  }
  const ordered_json& answer = upload->answer;
  record.texts = read_answer_texts(answer);
  record.latency_secs = upload->latency_secs;
  // The history end is built from the record before the paste, so it does not depend on whether
  // the paste worked.
  const history::TranscriptionEnd end = make_transcription_end(app, record);

  // The paste comes before the history write, so a history failure ends in Error even after the
  // text was pasted.
  const bool inject_failed = deliver_voice_text(app, st, session, answer, record.texts.text);

  if (auto r = history::finish_transcription(app, end); !r) {
    (void)set_workflow_state(app, st, RecordingState::Error, generation);
    return std::move(r).take_error();
  }
  // The final state is Error only when the paste failed; an answer without text ends Idle.
  if (auto r = set_workflow_state(
          app, st, inject_failed ? RecordingState::Error : RecordingState::Idle, generation);
      !r) {
    return std::move(r).take_error();
  }
  // The caller gets the service's whole answer (the mock one under the mock backend), not just the
  // text.
  return answer;
}

}  // namespace qv::workflow
