/*
 * Connects SpeechMike triggers to the application. A debounced action callback emits each action
 * and hands it to the installed dispatcher on a task. Alongside it are a connection-status
 * emitter, the record LED switch and action-map setup. The dispatcher lives in a guarded
 * function-local static, created on first use with a fallback that only logs, and can be replaced
 * at any time.
 */
#include "speechmike/callbacks.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/tasks.h"
#include "shell/shell.h"

namespace qv::speechmike {

namespace {

constexpr const char* kTarget = "app_lib::speechmike";
constexpr auto kDebounce = std::chrono::milliseconds(250);

Guarded<TriggerDispatcher>& dispatcher_slot() {
  // The slot is initialised once, on first use, with the logging fallback.
  static Guarded<TriggerDispatcher> slot(
      TriggerDispatcher([](state::App&, const std::string& action) {
        log::info(kTarget, "Trigger action not dispatched (no dispatcher): {}", action);
      }));
  return slot;
}

std::string debug_map(const ActionMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    // Keys and values are not escaped, e.g. {"a": "b", "c": "d"}.
    out += fmt::format("{}\"{}\": \"{}\"", first ? "" : ", ", k, v);
    first = false;
  }
  return out + "}";
}

}  // namespace

void set_trigger_dispatcher(TriggerDispatcher dispatcher) {
  *dispatcher_slot().lock() = std::move(dispatcher);
}

TriggerActionCallback::TriggerActionCallback(state::App& app, Now now)
    : app_(&app),
      now_(std::move(now)),
      table_(std::make_shared<Guarded<std::map<std::string, Clock::time_point>>>()) {}

void TriggerActionCallback::operator()(const std::string& action) const {
  {
    auto table = table_->lock();
    // If the table is poisoned, debounce is skipped and every action goes through.
    if (!table.poisoned()) {
      auto now = now_();
      auto it = table->find(action);
      // Only passing actions update the time. With presses at 0, 200 and 300 ms, the 200 ms one is
      // dropped and the 300 ms one passes, measured from 0.
      if (it != table->end() && now - it->second < kDebounce) {
        log::debug("app_lib", "Debounced action: {}", action);
        return;
      }
      (*table)[action] = now;
    }
  }
  // Emitted after the table lock is released.
  app_->emit_all("speechmike_action", json(action));
  // The callback runs on a listener thread under its callback lock: the
  // dispatch goes to a task and never holds the listener up.
  state::App* app = app_;
  TaskRunner::global().spawn([app, action] {
    if (!app->wait_state(kStateWait)) {
      log::warn(kTarget, "Trigger action dropped (application not ready): {}", action);
      return;
    }
    // Copied under the lock, so the lock is released before the dispatch runs.
    TriggerDispatcher dispatch = *dispatcher_slot().lock();
    if (dispatch) dispatch(*app, action);
  });
}

ConnectionCallback speechmike_status_callback(state::App& app) {
  state::App* a = &app;
  return [a](bool connected) {
    a->emit_all("speechmike_status", json(connected));
    a->emit_to(shell::kBadgeWindow, "speechmike_status", json(connected));
    a->emit_to(shell::kMainWindow, "speechmike_status", json(connected));
  };
}

Result<void> set_record_led(SpeechMikeManager& manager, bool on) {
  auto device = manager.device();
  // No device is not an error: the request succeeds and does nothing.
  if (!device) {
    log::debug(kTarget, "SpeechMike LED request ignored (no device)");
    return Ok();
  }
  log::debug(kTarget, "SpeechMike LED request: {}", on);
  return device->set_led(on);
}

bool speechmike_connected(const state::AppState& state) {
  // Mock-hardware mode counts as connected even without a manager.
  if (state.mock_hardware) return true;
  return state.speechmike && state.speechmike->manager && state.speechmike->manager->has_device();
}

void configure_speechmike_actions(SpeechMikeManager& manager, const ActionMap& mapping) {
  manager.set_actions(mapping);
  log::debug(kTarget, "SpeechMike action mapping updated: {}", debug_map(mapping));
}

}  // namespace qv::speechmike
