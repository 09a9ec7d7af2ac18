// Where the triggers meet the rest of the system: the one action callback
// shared by the SpeechMike buttons and the modifier double tap (debounce,
// event, dispatch task), the connection callback, the record LED and the
// action and profile maps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/guarded.h"
#include "core/result.h"
#include "speechmike/manager.h"
#include "state/app.h"

namespace qv::speechmike {

// Turns an action text into a start or stop of a workflow. The default logs
// and drops the action; the program installs the workflow dispatcher.
using TriggerDispatcher = std::function<void(state::App&, const std::string& action)>;
void set_trigger_dispatcher(TriggerDispatcher dispatcher);

// How long a dispatch that comes before the application state waits for it.
inline constexpr std::chrono::milliseconds kStateWait{2000};

// Copies share one debounce table: a press and a double tap with the same
// action text debounce each other.
class TriggerActionCallback {
 public:
  explicit TriggerActionCallback(state::App& app, Now now = Clock::now);
  void operator()(const std::string& action) const;

 private:
  state::App* app_;
  Now now_;
  std::shared_ptr<Guarded<std::map<std::string, Clock::time_point>>> table_;
};

// Emits `speechmike_status` to every window, then to "badge" and "main".
ConnectionCallback speechmike_status_callback(state::App& app);

// Switches the record LED; without a device the request is ignored.
Result<void> set_record_led(SpeechMikeManager& manager, bool on);
// True in mock-hardware mode, else whether the manager holds a device.
bool speechmike_connected(const state::AppState& state);
// Replaces the manager's action map.
void configure_speechmike_actions(SpeechMikeManager& manager, const ActionMap& mapping);

}  // namespace qv::speechmike
