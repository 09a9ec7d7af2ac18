/*
 * Records every emitted event under a mutex, a broadcast being an event with target "*", and hands
 * out copies of the list.
 */
#include "support/recording_shell.h"

namespace qv::test {

void RecordingShell::emit_all(const std::string& event, const json& payload) {
  emit_to("*", event, payload);
}

void RecordingShell::emit_to(const std::string& label, const std::string& event,
                             const json& payload) {
  Event e{label, event, payload};
  // on_emit runs before the lock is taken, so the callback may call events() without deadlock.
  if (on_emit) on_emit(e);
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<RecordingShell::Event> RecordingShell::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

}  // namespace qv::test
