#include "history/finish.h"

#include <mutex>

#include "core/log.h"
#include "history/sync.h"

namespace qv::history {

namespace {

std::mutex g_hook_mutex;
SyncPushHook g_hook;

SyncPushHook current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

// The hook is copied out first: no lock is held across the push's request.
Result<void> push(state::App& app, const SyncPush& request, std::optional<std::int64_t> row_id) {
  SyncPushHook hook = current_hook();
  if (!hook) return push_transcription(app, request, row_id);
  return hook(app, request, row_id);
}

}  // namespace

void set_sync_push_hook(SyncPushHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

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
  auto row = insert_history_entry(end.entry);
  if (!row) {
    if (end.origin == TranscriptionOrigin::File) {
      log::warn(log::kCommandsTarget, "history log failed after file transcription: {}",
                row.error());
    } else {
      log::warn(log::kCommandsTarget, "Failed to log transcription history: {}", row.error());
    }
    apply_history_retention(end.history);
    return Ok();
  }
  if (end.announce) emit_history_updated(app, history_source(end.origin));
  if (end.push) {
    if (auto r = push(app, *end.push, *row); !r) return r;
  }
  apply_history_retention(end.history);
  return Ok();
}

}  // namespace qv::history
