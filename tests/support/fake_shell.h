// A Shell that records what the core asks of it, for in-process tests.
// Posted work runs at once on the calling thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qv::test {

// Records every event the core emits and every window call it makes, and keeps a small state for
// each known window. Emitted events go through record under events_mutex, so they may come from
// any thread, and on_emit sees each one after the lock is released. calls, windows and the other
// public fields are plain members with no lock. Window operations append to calls before checking,
// so failed ones are listed too. Show, hide and focus fail when fail_window_ops is set or the
// label is unknown, moving fails only for an unknown label, and dragging never fails; post runs
// its function at once, and request_exit only stores the code.
class FakeShell : public shell::Shell {
 public:
  struct Emitted {
    std::string target;  // "*" for every window
    std::string event;
    json payload;
  };
  struct Window {
    bool visible = true;
    bool focused = false;
    int x = 0;
    int y = 0;
  };

  // The main and badge windows exist from the start, visible and unfocused at (0, 0). Any other
  // label counts as missing until a test adds it to windows.
  FakeShell() {
    windows[shell::kMainWindow] = Window{};
    windows[shell::kBadgeWindow] = Window{};
  }

  // Events may come from task threads.
  void emit_all(const std::string& event, const json& payload) override {
    record({"*", event, payload});
  }
  void emit_to(const std::string& label, const std::string& event, const json& payload) override {
    record({label, event, payload});
  }
  // A copy of what was emitted so far.
  std::vector<Emitted> events() {
    std::lock_guard<std::mutex> lock(events_mutex);
    return emitted;
  }
  // Called with each event as it is emitted (outside the lock).
  std::function<void(const Emitted&)> on_emit;
  // Returns the events so far and leaves the list empty, so a test can check the next batch on its
  // own.
  std::vector<Emitted> take_events() {
    std::lock_guard<std::mutex> lock(events_mutex);
    return std::exchange(emitted, {});
  }
  void post(std::function<void()> fn) override { fn(); }
  void request_exit(int code) override { exit_code = code; }

  bool window_exists(const std::string& label) override { return windows.count(label) > 0; }
  Result<void> show_window(const std::string& label) override {
    calls.push_back("show " + label);
    if (fail_window_ops || !window_exists(label)) return Err("show failed");
    windows[label].visible = true;
    return Ok();
  }
  Result<void> hide_window(const std::string& label) override {
    calls.push_back("hide " + label);
    if (fail_window_ops || !window_exists(label)) return Err("hide failed");
    windows[label].visible = false;
    return Ok();
  }
  Result<void> focus_window(const std::string& label) override {
    calls.push_back("focus " + label);
    if (fail_window_ops || !window_exists(label)) return Err("focus failed");
    windows[label].focused = true;
    return Ok();
  }
  Result<void> set_window_position(const std::string& label, int x, int y) override {
    calls.push_back("move " + label);
    if (!window_exists(label)) return Err("move failed");
    windows[label].x = x;
    windows[label].y = y;
    return Ok();
  }
  Result<void> start_window_drag(const std::string& label) override {
    calls.push_back("drag " + label);
    return Ok();
  }
  Result<void> create_tray(const shell::TraySpec& spec) override {
    tray = spec;
    return Ok();
  }
  void set_window_event_handler(shell::WindowEventHandler handler) override {
    window_events = std::move(handler);
  }

  std::mutex events_mutex;
  std::map<std::string, Window> windows;
  std::vector<Emitted> emitted;
  std::vector<std::string> calls;
  std::optional<int> exit_code;
  std::optional<shell::TraySpec> tray;
  shell::WindowEventHandler window_events;
  bool fail_window_ops = false;

 private:
  // e is copied into the list under the lock, and on_emit runs after the lock is released, so a
  // callback may call events or take_events without deadlocking.
  void record(Emitted e) {
    {
      std::lock_guard<std::mutex> lock(events_mutex);
      emitted.push_back(e);
    }
    if (on_emit) on_emit(e);
  }
};

}  // namespace qv::test
