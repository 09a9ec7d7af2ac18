/*
 * Builds the shared ending of a stopped recording. begin_stop_record fixes the file name, length
 * and stop and start times, and leaves the texts, latency, profile and audio path for the stop to
 * fill in. make_transcription_end then turns that record into a history entry and, when sync
 * applies, a push. The LED and final-state setters take recording_end_order and act only while the
 * stop's generation is current; otherwise defer_ending parks the ending in state.deferred_ending.
 * abandon_start replays that ending when the overtaking start gives its generation back, and
 * announce_recording and undo_started_recording unwind failed starts through it.
 */
#include "workflow/recording_end.h"

#include <chrono>
#include <utility>

#include "audio/capture.h"
#include "backend/transcription.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "history/settings.h"
#include "history/sync.h"
#include "speechmike/callbacks.h"
#include "workflow/context_prefetch.h"
#include "workflow/max_duration.h"
#include "workflow/session.h"

namespace qv::workflow {

std::string recording_extension(const std::string& format) {
  // Any format other than exactly "mp3", the empty text included, gives "ogg".
  return format == "mp3" ? "mp3" : "ogg";
}

bool skip_short_recording(double duration_secs, double min_secs) {
  // The negated comparison also returns false when either value is NaN, so such a duration is
  // never skipped. Example: 0.4 against a minimum of 0.5 is skipped; 0.5 against 0.5 is kept.
  if (!(duration_secs < min_secs)) return false;
  log::warn(log::kCommandsTarget,
            "Skipping backend transcription: duration_secs={:.3f} below min={:.3f}", duration_secs,
            min_secs);
  return true;
}

AnswerTexts read_answer_texts(const std::optional<ordered_json>& answer) {
  AnswerTexts t;
  // Without an answer every field stays absent.
  if (!answer) return t;
  t.text = backend::extract_transcript_text(*answer);
  std::tie(t.primary, t.secondary) = backend::extract_stt_variants(*answer);
  t.expected = backend::extract_expected_transcription(*answer);
  t.model = backend::extract_model_used(*answer);
  return t;
}

history::HistorySettings app_history_settings(state::App& app) {
  auto store = app.store();
  return history::read_history_settings(store ? store->get() : nullptr);
}

StopRecord begin_stop_record(state::App& app, history::TranscriptionOrigin origin,
                             const audio::AudioCaptureResult& captured) {
  StopRecord r;
  r.origin = origin;
  r.history = app_history_settings(app);
  r.file_name = "recording." + recording_extension(captured.format);
  r.duration_secs = captured.duration_secs;
  // The stop time is the moment of this call, and the start is reckoned backwards from it by the
  // captured duration.
  r.stop = history::UtcInstant::now();
  r.start = history::recording_start_time(r.stop, r.duration_secs);
  return r;
}

history::TranscriptionEnd make_transcription_end(state::App& app, const StopRecord& r) {
  auto store = app.store();
  const auto sync = history::read_sync_settings(store ? store->get() : nullptr);
  std::optional<std::string> sync_id;
  // A missing text, or one that is only whitespace, gets no sync id, so the entry carries no sync
  // fields and no push is built.
  if (sync.enabled && r.texts.text && !trim_view(*r.texts.text).empty()) sync_id = uuid_v4();

  history::TranscriptionEnd end;
  end.origin = r.origin;
  end.history = r.history;
  end.announce = r.announce;
  auto& e = end.entry;
  // Stored as a signed 64-bit value.
  if (r.profile_id) e.profile_id = static_cast<std::int64_t>(*r.profile_id);
  e.transcription_latency_seconds = r.latency_secs;
  e.audio_path = r.audio_path;
  e.transcribed_text = r.texts.text;
  e.expected_transcription = r.texts.expected;
  e.primary_stt_text = r.texts.primary;
  e.secondary_stt_text = r.texts.secondary;
  e.stt_model_used = r.texts.model;
  e.windows_username = history::history_user_name();
  e.duration_seconds = r.duration_secs;
  e.timestamp = r.stop;
  e.timestamp_start = r.start;
  if (sync_id) {
    e.sync_id = sync_id;
    // The entry and the push carry the same id; the entry starts as "local" with no audio sent.
    e.sync_status = "local";
    e.sync_has_audio = false;
    end.push = history::SyncPush{*sync_id,
                                 history::build_sync_content(r.texts.text, r.texts.primary,
                                                             r.texts.secondary, r.texts.expected),
                                 history::build_sync_metadata(r.file_name, r.duration_secs,
                                                              r.profile_id, r.texts.model, r.stop),
                                 sync.retention_days, std::nullopt};
  }
  return end;
}

namespace {

// Keeps what a stop of `generation` could not apply. Only the newest
// overtaken stop can come back into force: an older one's ending is dropped.
// Under the recording end order.
void defer_ending(state::AppState& state, std::uint64_t generation, bool led_off,
                  std::optional<RecordingState> value) {
  auto& deferred = state.deferred_ending;
  // A stop older than the kept ending is dropped outright.
  if (generation < deferred.generation) return;
  // A newer generation replaces the whole record, clearing the older stop's LED flag and state.
  // Example: kept {3, false, Idle}, then an LED off for 4 gives {4, true, none}.
  if (generation > deferred.generation) deferred = DeferredEnding{generation, false, std::nullopt};
  // The LED flag only accumulates: once any call of this generation deferred an LED off, it stays
  // set.
  deferred.led_off = deferred.led_off || led_off;
  // A later state of the same generation overwrites an earlier one; an absent value leaves it as
  // it was.
  if (value) deferred.state = value;
}

// Both under the recording end order.
Result<void> apply_workflow_led(state::AppState& state, bool on, std::uint64_t generation) {
  // For a generation that is no longer current, an LED on is dropped; only an off is kept for
  // later.
  if (!generation_current(state, generation)) {
    if (!on) defer_ending(state, generation, true, std::nullopt);
    return Ok();
  }
  // A state without the SpeechMike part is one without a device.
  if (!state.speechmike || !state.speechmike->manager) return Ok();
  return speechmike::set_record_led(*state.speechmike->manager, on);
}

Result<void> apply_workflow_state(state::App& app, state::AppState& state, RecordingState value,
                                  std::uint64_t generation) {
  // The predicate runs under the recording state's lock while the caller holds
  // recording_end_order, so the check and the deferral cannot interleave with another ending.
  return set_recording_state_if(app, value, [&] {
    if (generation_current(state, generation)) return true;
    defer_ending(state, generation, false, value);
    return false;
  });
}

}  // namespace

Result<void> set_workflow_led(state::AppState& state, bool on, std::uint64_t generation) {
  // Lock order: recording_end_order first, then the recording state's lock inside
  // set_recording_state_if.
  std::lock_guard order(state.recording_end_order);
  return apply_workflow_led(state, on, generation);
}

Result<void> set_workflow_state(state::App& app, state::AppState& state, RecordingState value,
                                std::uint64_t generation) {
  std::lock_guard order(state.recording_end_order);
  return apply_workflow_state(app, state, value, generation);
}

void abandon_start(state::App& app, state::AppState& state, const std::string& workflow_id,
                   std::optional<RecordingState> failure_state) {
  {
    std::lock_guard order(state.recording_end_order);
    // Nothing is replayed when the slot no longer holds this workflow, since the generation was
    // then not given back.
    if (auto current = give_back_generation(state, workflow_id)) {
      // The stop this start overtook may have ended meanwhile: its ending
      // holds after all. A stop still running applies its own.
      DeferredEnding ending = std::exchange(state.deferred_ending, DeferredEnding{});
      if (ending.generation == *current) {
        // The generation is current again, so both calls apply directly instead of deferring once
        // more.
        if (ending.led_off) (void)apply_workflow_led(state, false, *current);
        if (ending.state) (void)apply_workflow_state(app, state, *ending.state, *current);
      }
    }
    // Set while the slot is still ours: a start that follows at once keeps
    // its own state.
    if (failure_state) (void)set_recording_state(app, *failure_state);
  }
  remove_session(state, workflow_id);
}

Result<void> announce_recording(state::App& app, state::AppState& state, const std::string& mode,
                                std::optional<std::uint64_t> profile_id,
                                const std::string& workflow_id) {
  ContextClient context;
  context.mock_backend = state.mock_backend;
  {
    // A poisoned lock abandons the start without a failure state, so the displayed state is not
    // set to error.
    auto g = state.backend.lock_or("backend lock poisoned");
    if (!g) {
      abandon_start(app, state, workflow_id, std::nullopt);
      return std::move(g).take_error();
    }
    // The client is copied so the lock is not held during the request.
    context.client = **g;
  }
  log::info(log::kCommandsTarget,
            "Context prefetch begin | workflow_id={} | mode={} | profile_id={}", workflow_id, mode,
            log::some_or_none(profile_id));
  if (auto begun = post_context_begin(context, mode, profile_id, workflow_id); !begun) {
    abandon_start(app, state, workflow_id, RecordingState::Error);
    return Err("context prefetch begin failed: " + backend::backend_error_display(begun.error()));
  }
  return Ok();
}

std::optional<std::string> save_history_audio(state::App& app,
                                              const audio::AudioCaptureResult& captured,
                                              const std::string& ext, history::UtcInstant stop) {
  // On success the saved file's path is returned.
  auto saved = history::save_recording_file(app.history_files(), captured.audio, ext, stop);
  if (!saved) {
    log::warn(log::kCommandsTarget, "Failed to save history audio: {}", saved.error());
    return std::nullopt;
  }
  return *saved;
}

Result<Upload> upload_recording(state::AppState& state, const audio::AudioCaptureResult& captured,
                                const std::string& file_name,
                                std::optional<std::uint64_t> profile_id,
                                const std::string& workflow_id) {
  backend::BackendClient client;
  {
    auto g = state.backend.lock_or("lock");
    if (!g) return std::move(g).take_error();
    // Copied under the lock, which is released before the network call.
    client = **g;
  }
  // The latency covers only the transcribe call on the steady clock; a failed call returns no
  // latency.
  const auto began = std::chrono::steady_clock::now();
  auto sent =
      backend::transcribe_audio(client, std::string(captured.audio.begin(), captured.audio.end()),
                                file_name, profile_id, workflow_id);
  if (!sent) return Err(backend::backend_error_display(sent.error()));
  Upload upload;
  upload.latency_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  upload.answer = std::move(sent).take();
  return upload;
}

void undo_started_recording(state::App& app, state::AppState& state, const std::string& workflow_id,
                            std::uint64_t generation) {
  (void)audio::stop_audio_capture(app);
  (void)set_workflow_led(state, false, generation);
  cancel_max_duration_timer(workflow_id);
  abandon_start(app, state, workflow_id, std::nullopt);
}

}  // namespace qv::workflow
