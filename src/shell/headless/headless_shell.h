// The headless shell: the same start-up and core without windows, driven by
// JSON lines on standard input. Standard output carries only the answers and
// the emitted events, one JSON line each, written by the main loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "commands/args.h"
#include "commands/table.h"
#include "shell/shell.h"

namespace qv::shell {

struct VirtualWindow {
  bool visible = true;
  bool focused = false;
  int x = 0;
  int y = 0;
};

class HeadlessShell final : public Host {
 public:
  HeadlessShell(std::FILE* in = stdin, std::FILE* out = stdout);

  void emit_all(const std::string& event, const json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const json& payload) override;
  void post(std::function<void()> fn) override;
  void request_exit(int code) override;

  bool window_exists(const std::string& label) override;
  Result<void> show_window(const std::string& label) override;
  Result<void> hide_window(const std::string& label) override;
  Result<void> focus_window(const std::string& label) override;
  Result<void> set_window_position(const std::string& label, int x, int y) override;
  Result<void> start_window_drag(const std::string& label) override;
  Result<void> create_tray(const TraySpec& spec) override;
  void set_window_event_handler(WindowEventHandler handler) override;

  // The two virtual windows exist from the start.
  Result<void> create_windows(const state::AppContext&) override { return Ok(); }
  int run(CallHandler handler) override {
    return run(std::move(handler), std::chrono::seconds(60));
  }
  // Serves input lines and posted work until the input ends and the calls
  // still running are answered (at most `drain_timeout`), or an exit is
  // requested. Returns the exit code.
  int run(CallHandler handler, std::chrono::milliseconds drain_timeout);

  std::optional<VirtualWindow> window(const std::string& label);
  std::optional<TraySpec> tray();

 private:
  // The reader thread: posts each input line until the input ends (then
  // marks it ended) or `stop` becomes readable.
  void read_lines(int fd, int stop);
  void handle_line(const std::string& line);
  void write_line(const std::string& line);
  void emit_line(const std::string& target, const std::string& event, const json& payload);
  // Queues a line of output; lines queued before an exit request are still
  // written.
  void post_output(std::string line, bool answer);
  void write_queued_output();

  std::FILE* in_;
  std::FILE* out_;
  CallHandler handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Work {
    std::function<void()> fn;
    bool output = false;
  };
  std::deque<Work> queue_;
  bool input_ended_ = false;
  std::optional<int> exit_code_;
  std::size_t outstanding_ = 0;  // calls not answered yet (main thread only)
  std::mutex windows_mutex_;
  std::map<std::string, VirtualWindow> windows_;
  std::optional<TraySpec> tray_;
  WindowEventHandler window_events_;
};

// The factory the headless program's `main` passes to `run`.
ShellFactory headless_shell_factory();

}  // namespace qv::shell
