// The one record of long-lived shared state. Every mutable part has its own
// lock, so a device thread, a command and a workflow each hold only the part
// they need; nobody holds two at once.
//
// The parts are the features' own types, so this declaration alone in
// state/ names modules above it: a part held by value needs its complete
// type here, a part held by pointer is only declared. Nothing else of the
// state reaches up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/active_capture.h"
#include "backend/client.h"
#include "core/guarded.h"
#include "core/result.h"
#include "updates/pending.h"
#include "workflow/document_memory.h"
#include "workflow/recording_state.h"
#include "workflow/session.h"

namespace qv::platform {
class Clipboard;
class Desktop;
class TextHolder;
}  // namespace qv::platform

namespace qv::speechmike {
struct SpeechMikePart;
}

namespace qv::history {
struct SyncPush;
}

namespace qv::state {

class App;

struct AppState {
  // Fixed for the run.
  std::string session_id;
  std::string app_version;
  bool mock_hardware = false;
  bool mock_backend = false;
  // Stands in for the cloud push of a finished transcription when set
  // (tests observe the order through it); empty, the real push runs.
  std::function<Result<void>(App&, const history::SyncPush&, std::optional<std::int64_t> row_id)>
      sync_push;

  // The SpeechMike manager, its configuration and (mock mode) mock device.
  std::shared_ptr<speechmike::SpeechMikePart> speechmike;

  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::TextHolder> text_holder;
  // The desktop that injection talks to; null means the system's (tests put
  // a fake here).
  std::shared_ptr<platform::Desktop> desktop;

  // The service client of the current configuration; calls copy it out.
  Guarded<backend::BackendClient> backend;
  // Combination to action text.
  Guarded<std::map<std::string, std::string>> hotkeys;
  // The window that had the focus when a recording or text action began.
  Guarded<std::optional<std::string>> foreground_app;
  Guarded<std::optional<std::uint64_t>> target_window_handle;
  // The running audio capture, if any.
  Guarded<std::unique_ptr<audio::ActiveCapture>> capture;
  // What the interface shows: idle, recording, processing or error.
  Guarded<workflow::RecordingState> recording_state;

  // The recording in progress, of either kind.
  Guarded<workflow::SessionSlot> recording_session;
  // The generation of the newest recording start that has not failed: a
  // stop applies its final state and LED only while it is the stop's own.
  std::atomic<std::uint64_t> recording_generation{0};
  // Orders the workflows' LED changes and final states with that check, and
  // guards `deferred_ending`.
  std::mutex recording_end_order;
  // What the newest stop overtaken by a start could not apply.
  workflow::DeferredEnding deferred_ending;
  // Document refreshes by window key.
  Guarded<workflow::DocumentMemoryCache> document_memory_cache;
  // The update the latest check offered, until it is installed.
  Guarded<std::optional<updates::PendingUpdate>> pending_update;
};

}  // namespace qv::state
