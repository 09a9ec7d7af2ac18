// The one record of long-lived shared state. Every mutable part has its own
// lock, so a device thread, a command and a workflow each hold only the part
// they need; nobody holds two at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/active_capture.h"
#include "backend/client.h"
#include "core/guarded.h"
#include "platform/clipboard.h"
#include "speechmike/manager.h"
#include "workflow/recording_state.h"

namespace qv::platform {
class Desktop;
}

namespace qv::state {

struct AppState {
  // Fixed for the run.
  std::string session_id;
  std::string app_version;
  bool mock_hardware = false;
  bool mock_backend = false;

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
};

}  // namespace qv::state
