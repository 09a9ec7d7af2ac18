// A Shell that records what the core asks of it, for in-process tests.
// Posted work runs at once on the calling thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qv::test {

struct EmittedEvent {
  std::string target;  // "*" for every window
  std::string event;
  json payload;
};

class FakeShell : public shell::Shell {
 public:
  void emit_all(const std::string& event, const json& payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({"*", event, payload});
  }
  void emit_to(const std::string& label, const std::string& event, const json& payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({label, event, payload});
  }
  void post(std::function<void()> fn) override { fn(); }
  void request_exit(int code) override {
    std::lock_guard<std::mutex> lock(mutex);
    exit_code = code;
  }
  bool window_exists(const std::string& label) override { return label == "main" || label == "badge"; }
  Result<void> show_window(const std::string& label) override { return op("show", label); }
  Result<void> hide_window(const std::string& label) override { return op("hide", label); }
  Result<void> focus_window(const std::string& label) override { return op("focus", label); }
  Result<void> set_window_position(const std::string& label, int x, int y) override {
    return op("position " + std::to_string(x) + "," + std::to_string(y), label);
  }
  Result<void> start_window_drag(const std::string& label) override { return op("drag", label); }
  Result<void> create_tray(const shell::TraySpec& spec) override {
    std::lock_guard<std::mutex> lock(mutex);
    tray = spec;
    return Ok();
  }

  std::vector<EmittedEvent> take_events() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }

  std::mutex mutex;
  std::vector<EmittedEvent> events;
  std::vector<std::string> window_ops;  // "show main", "position 1,2 badge", ...
  std::optional<shell::TraySpec> tray;
  std::optional<int> exit_code;

 private:
  Result<void> op(const std::string& what, const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!window_exists(label)) return Err("window not found: " + label);
    window_ops.push_back(what + " " + label);
    return Ok();
  }
};

}  // namespace qv::test
