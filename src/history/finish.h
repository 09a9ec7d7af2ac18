// The end of every transcription (voice, dual and file), in one order:
// insert the history row, announce it, push it to the cloud, apply the
// retention period.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/client.h"
#include "core/json.h"
#include "core/result.h"
#include "history/settings.h"
#include "history/writes.h"
#include "state/app.h"

namespace qv::history {

// Who finished the transcription: names the `history_updated` source and the
// warning of a failed insert.
enum class TranscriptionOrigin { Voice, Dual, File };

// What the cloud push needs besides the row id. Present only when sync is on
// and the text is not blank (the caller made a sync id).
struct SyncPush {
  std::string sync_id;
  json content;
  json metadata;
  std::uint32_t retention_days = 7;
  // The caller's copy of the service client; without one the push copies
  // the application's.
  std::optional<backend::BackendClient> client;
};

struct TranscriptionEnd {
  TranscriptionOrigin origin = TranscriptionOrigin::Voice;
  HistorySettings history;
  HistoryEntry entry;
  std::optional<SyncPush> push;
  // False for the dual stop without a service answer: the row is written
  // without announcing it.
  bool announce = true;
};

// "voice", "stream" or "file".
const char* history_source(TranscriptionOrigin origin);

// Runs the end of a transcription. History on: insert; on failure a warning
// and the retention, nothing pushed; on success `history_updated` (when
// announced), the push with the row id, the retention. History off: the push
// without a row id, no retention. Fails only when the push cannot start.
Result<void> finish_transcription(state::App& app, const TranscriptionEnd& end);

}  // namespace qv::history
