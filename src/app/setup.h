// The setup hook: brings the client from an empty process to a working one,
// in a fixed order. Subsystems plug in through `SetupServices`; each hook has
// an inert default until its subsystem is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/config.h"
#include "core/result.h"
#include "platform/clipboard.h"
#include "speechmike/manager.h"
#include "state/app.h"
#include "storage/storage_paths.h"

namespace qv::app {

struct SetupServices {
  // Opens and migrates the history database once.
  std::function<bool()> history_disabled;
  std::function<Result<void>(state::App&)> init_history;
  // Opens the real SpeechMike (the error text is logged).
  std::function<Result<std::shared_ptr<speechmike::SpeechMikeDevice>>(
      state::App&, std::uint16_t vid, std::uint16_t pid)>
      open_speechmike;
  // Mock-hardware mode: the mock device.
  std::function<std::shared_ptr<speechmike::MockSpeechMike>(state::App&)> open_mock_speechmike;
  // Starts the modifier listener.
  std::function<void(state::App&)> start_modifier_listener;
  // SpeechMike actions, callbacks and listener thread.
  std::function<void(state::App&, speechmike::SpeechMikePart&, bool mock_hardware)>
      start_speechmike;
  // The system clipboard when it is available, else null.
  std::function<std::shared_ptr<platform::Clipboard>()> open_system_clipboard;
  // The service configuration.
  std::function<backend::BackendConfig(state::App&)> load_backend_config;
  // The double-tap action callback and map.
  std::function<void(state::App&)> install_double_tap;
  // Starts the self-test (with QUILLOVOX_SELF_TEST_OUT).
  std::function<void(state::App&, std::optional<std::string>)> start_self_test;
};

// The services of every subsystem built so far.
SetupServices default_setup_services();

// Fills the missing settings. Returns whether anything was written.
bool apply_setup_defaults(settings::Store& store);

Result<void> setup_app(state::App& app, const storage::RuntimeStoragePaths& paths,
                       const SetupServices& services);

}  // namespace qv::app
