// A shell for unit tests: no windows, every emitted event recorded.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "shell/shell.h"

namespace qv::test {

// A shell that records what is emitted.
class RecordingShell final : public shell::Shell {
 public:
  struct Event {
    std::string target;
    std::string name;
    json payload;
  };
  void emit_all(const std::string& event, const json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const json& payload) override;
  void post(std::function<void()> fn) override { fn(); }
  void request_exit(int) override {}
  bool window_exists(const std::string&) override { return true; }
  Result<void> show_window(const std::string&) override { return Ok(); }
  Result<void> hide_window(const std::string&) override { return Ok(); }
  Result<void> focus_window(const std::string&) override { return Ok(); }
  Result<void> set_window_position(const std::string&, int, int) override { return Ok(); }
  Result<void> start_window_drag(const std::string&) override { return Ok(); }
  Result<void> create_tray(const shell::TraySpec&) override { return Ok(); }

  std::vector<Event> events();
  // Called with each event as it is emitted.
  std::function<void(const Event&)> on_emit;

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace qv::test
