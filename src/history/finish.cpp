#include "history/finish.h"

#include "core/log.h"
#include "history/sync.h"

namespace qv::history {

namespace {

// Pushes one transcription; `row_id` is absent when the history is off. An
// error means the push could not even start (the service configuration lock
// is poisoned: "lock"); push failures themselves are handled inside.
Result<void> push(state::App& app, const SyncPush& request, std::optional<std::int64_t> row_id) {
  auto state = app.state();
  if (state && state->sync_push) return state->sync_push(app, request, row_id);
  return push_transcription(app, request, row_id);
}

}  // namespace

const char* history_source(TranscriptionOrigin origin) {
  switch (origin) {
    case TranscriptionOrigin::Voice:
      return "voice";
    case TranscriptionOrigin::Dual:
      return "stream";
    case TranscriptionOrigin::File:
      return "file";
  }
  return "voice";
}

Result<void> finish_transcription(state::App& app, const TranscriptionEnd& end) {
  if (!end.history.enabled) {
    if (end.push) return push(app, *end.push, std::nullopt);
    return Ok();
  }
  auto row = insert_history_entry(app.history_files(), end.entry);
  if (!row) {
    if (end.origin == TranscriptionOrigin::File) {
      log::warn(log::kCommandsTarget, "history log failed after file transcription: {}",
                row.error());
    } else {
      log::warn(log::kCommandsTarget, "Failed to log transcription history: {}", row.error());
    }
    apply_history_retention(app.history_files(), end.history);
    return Ok();
  }
  if (end.announce) emit_history_updated(app, history_source(end.origin));
  if (end.push) {
    if (auto r = push(app, *end.push, *row); !r) return r;
  }
  apply_history_retention(app.history_files(), end.history);
  return Ok();
}

}  // namespace qv::history
