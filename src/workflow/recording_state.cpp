/*
 * Names the recording state, parses it from command text, and publishes it to the interface.
 * set_recording_state_if writes the value under recording_state's lock, after an optional
 * predicate, then stamps it with wall-clock milliseconds and emits it. get_recording_state reads
 * the same value and stamps it with the query time.
 */
#include "workflow/recording_state.h"

#include "shell/shell.h"
#include "state/app.h"

namespace qv::workflow {

const char* recording_state_name(RecordingState state) {
  switch (state) {
    case RecordingState::Recording:
      return "recording";
    case RecordingState::Processing:
      return "processing";
    case RecordingState::Error:
      return "error";
    case RecordingState::Idle:
      // Idle falls through to the shared return, so any value outside the enum also reads "idle".
      break;
  }
  return "idle";
}

RecordingState recording_state_from_command(const std::string& value) {
  if (value == "recording") return RecordingState::Recording;
  if (value == "processing") return RecordingState::Processing;
  if (value == "error") return RecordingState::Error;
  return RecordingState::Idle;
}

Result<std::uint64_t> epoch_ms(std::chrono::system_clock::duration since_epoch) {
  // A time before the epoch is an error instead of wrapping to a huge unsigned value; the cast
  // truncates, so 1500.9 ms gives 1500.
  if (since_epoch.count() < 0) return Err("clock");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

Result<std::uint64_t> epoch_ms_now() {
  return epoch_ms(std::chrono::system_clock::now().time_since_epoch());
}

json recording_event(RecordingState state, std::uint64_t timestamp_ms) {
  return json{{"state", recording_state_name(state)}, {"timestamp_ms", timestamp_ms}};
}

Result<void> set_recording_state(state::App& app, RecordingState value) {
  return set_recording_state_if(app, value, nullptr);
}

Result<void> set_recording_state_if(state::App& app, RecordingState value,
                                    const std::function<bool()>& still_current) {
  auto st = app.state();
  if (!st) return Err("lock");
  {
    auto g = st->recording_state.lock_or("lock");
    if (!g) return std::move(g).take_error();
    // A skipped write returns success with no event; a null predicate always writes.
    if (still_current && !still_current()) return Ok();
    **g = value;
  }
  // The timestamp is taken after the lock is released; a clock error here leaves the new state
  // stored but unannounced.
  auto ms = epoch_ms_now();
  if (!ms) return std::move(ms).take_error();
  json event = recording_event(value, *ms);
  // The same event goes out three times: to all windows, then to the badge and main windows by
  // name.
  app.emit_all("recording_state", event);
  app.emit_to(shell::kBadgeWindow, "recording_state", event);
  app.emit_to(shell::kMainWindow, "recording_state", event);
  return Ok();
}

Result<json> get_recording_state(state::App& app) {
  auto st = app.state();
  if (!st) return Err("lock");
  RecordingState current;
  {
    auto g = st->recording_state.lock_or("lock");
    if (!g) return std::move(g).take_error();
    // Copied under the lock; the timestamp is taken after release.
    current = **g;
  }
  auto ms = epoch_ms_now();
  if (!ms) return std::move(ms).take_error();
  return recording_event(current, *ms);
}

}  // namespace qv::workflow
