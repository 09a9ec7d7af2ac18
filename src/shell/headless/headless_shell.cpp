/*
 * Runs the shell without windows: a reader thread turns standard-input lines into posted work, and
 * run() executes that queue on its own thread, writing answers and events as JSON lines. Each
 * request becomes a handler call; its reply is queued as output, and writing that output
 * decrements outstanding_. When input ends, run() waits up to the drain timeout for those calls to
 * finish. Window and tray operations only change virtual windows and the tray under a separate
 * mutex, which window() and tray() read back. An exit request stops the loop at once, but output
 * already queued is still written.
 */
#include "shell/headless/headless_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/log.h"

namespace qv::shell {

// Both windows exist from the start, visible and unfocused at (0, 0).
HeadlessShell::HeadlessShell(std::FILE* in, std::FILE* out) : in_(in), out_(out) {
  windows_[kMainWindow] = VirtualWindow{};
  windows_[kBadgeWindow] = VirtualWindow{};
}

void HeadlessShell::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Callable from any thread; the notify wakes run() if it is waiting.
  queue_.push_back(Work{std::move(fn), false});
  cv_.notify_one();
}

void HeadlessShell::post_output(std::string line, bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // outstanding_ drops when the answer line is written on the main thread, not when the reply is
  // called, so the counter is only touched by that thread.
  queue_.push_back(Work{[this, line = std::move(line), answer] {
                          write_line(line);
                          if (answer) --outstanding_;
                        },
                        true});
  cv_.notify_one();
}

// The queue is swapped out under the lock and run without it. Only output items run; other posted
// work is dropped.
void HeadlessShell::write_queued_output() {
  std::deque<Work> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(queue_);
  }
  for (auto& work : left) {
    if (work.output) work.fn();
  }
}

void HeadlessShell::request_exit(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first exit code wins; later requests only wake the loop.
  if (!exit_code_) exit_code_ = code;
  cv_.notify_one();
}

void HeadlessShell::write_line(const std::string& line) {
  // Each line is flushed so a process reading the pipe sees it at once.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void HeadlessShell::emit_line(const std::string& target, const std::string& event,
                              const json& payload) {
  // ordered_json keeps the keys in this order, e.g. {"event":"e","target":"*","payload":1}.
  ordered_json line;
  line["event"] = event;
  line["target"] = target;
  line["payload"] = payload;
  post_output(dump(line), false);
}

void HeadlessShell::emit_all(const std::string& event, const json& payload) {
  // "*" as the target marks a broadcast.
  emit_line("*", event, payload);
}

void HeadlessShell::emit_to(const std::string& label, const std::string& event,
                            const json& payload) {
  emit_line(label, event, payload);
}

bool HeadlessShell::window_exists(const std::string& label) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  return windows_.count(label) > 0;
}

namespace {
Error no_window(const std::string& label) {
  return Err("window not found: " + label);
}
}  // namespace

Result<void> HeadlessShell::show_window(const std::string& label) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.visible = true;
  return Ok();
}

Result<void> HeadlessShell::hide_window(const std::string& label) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.visible = false;
  // A hidden window also loses focus.
  it->second.focused = false;
  return Ok();
}

Result<void> HeadlessShell::focus_window(const std::string& label) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // Focus is exclusive: at most one virtual window is focused.
  for (auto& [_, w] : windows_) w.focused = false;
  it->second.focused = true;
  return Ok();
}

Result<void> HeadlessShell::set_window_position(const std::string& label, int x, int y) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  it->second.x = x;
  it->second.y = y;
  return Ok();
}

Result<void> HeadlessShell::start_window_drag(const std::string& label) {
  // Nothing to drag, so only the label is checked.
  return window_exists(label) ? Ok() : Result<void>(no_window(label));
}

Result<void> HeadlessShell::create_tray(const TraySpec& spec) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  tray_ = spec;
  return Ok();
}

void HeadlessShell::set_window_event_handler(WindowEventHandler handler) {
  // No real windows: nothing ever moves or asks to close.
  window_events_ = std::move(handler);
}

std::optional<VirtualWindow> HeadlessShell::window(const std::string& label) {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<TraySpec> HeadlessShell::tray() {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  return tray_;
}

void HeadlessShell::handle_line(const std::string& raw) {
  // Malformed requests are answered directly and never counted in outstanding_. The id is null
  // when no usable id was read.
  auto invalid = [&](const json& id, const std::string& why) {
    ordered_json line;
    line["id"] = id;
    line["error"] = "invalid request: " + why;
    write_line(dump(line));
  };
  auto parsed = parse_json_text(raw);
  if (!parsed) {
    // The too-deep parse error is passed on as the reason; any other parse failure is reported as
    // "not a JSON value".
    return invalid(nullptr, parsed.error() == kJsonTooDeep ? kJsonTooDeep : "not a JSON value");
  }
  if (!parsed->is_object()) return invalid(nullptr, "not a JSON object");
  const json& req = *parsed;
  auto id_it = req.find("id");
  if (id_it == req.end() || !(id_it->is_number() || id_it->is_string())) {
    return invalid(nullptr, "\"id\" must be a number or a string");
  }
  json id = *id_it;
  auto cmd_it = req.find("cmd");
  if (cmd_it == req.end() || !cmd_it->is_string()) return invalid(id, "\"cmd\" must be a string");
  std::string name = cmd_it->get<std::string>();

  commands::Payload payload;
  // When both are present, "bytes" wins and "args" is ignored; with neither, the payload stays
  // empty.
  if (auto b = req.find("bytes"); b != req.end()) {
    // The text is decoded here only to check it is valid base64.
    if (!b->is_string() || !base64_decode(b->get<std::string>())) {
      return invalid(id, "\"bytes\" must be base64 text");
    }
    payload.bytes = true;
  } else if (auto a = req.find("args"); a != req.end()) {
    if (!a->is_object()) return invalid(id, "\"args\" must be an object");
    payload.value = *a;
  }

  // Counted before the handler runs; balanced when the answer line, success or error, is written.
  ++outstanding_;
  auto reply = [this, id](commands::Answer answer) {
    ordered_json line;
    line["id"] = id;
    if (answer) {
      line["ok"] = std::move(*answer);
    } else {
      line["error"] = answer.error();
    }
    post_output(dump(line), true);
  };
  if (!handler_(name, std::move(payload), reply)) {
    // The not-found reply goes through the same path, so the count is still balanced.
    reply(Err(commands::not_found_text(name)));
  }
}

int HeadlessShell::run(CallHandler handler, std::chrono::milliseconds drain_timeout) {
  handler_ = std::move(handler);
  // The reader waits on the input and on a wake pipe, so the end of run()
  // can stop and join it even while more input may still come.
  int wake[2];
  // If the pipe fails, the reader polls only the input and is detached at the end.
  if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  // The reader reads the raw descriptor with read(), so stdio buffering is bypassed.
  std::thread reader([this, fd = ::fileno(in_), stop = wake[0]] { read_lines(fd, stop); });

  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  int code = 0;
  bool exiting = false;
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The deadline is set once, on the first pass after input ends. The ready check includes
      // this case so a blocked wait wakes up to set it.
      if (input_ended_ && !drain_deadline) {
        drain_deadline = std::chrono::steady_clock::now() + drain_timeout;
      }
      auto ready = [&] {
        return !queue_.empty() || exit_code_ || (input_ended_ && !drain_deadline);
      };
      if (drain_deadline) {
        // The drain ends as soon as nothing is queued or outstanding. For example, input ends with
        // two calls running: each answer is queued and written, the count falls to 0, and the loop
        // stops before the deadline.
        if (queue_.empty() && outstanding_ == 0) break;
        // wait_until returns false only when the deadline passes with nothing ready.
        if (!cv_.wait_until(lock, *drain_deadline, ready)) {
          log::warn("app_lib", "giving up on {} call(s) still running at the end of input",
                    outstanding_);
          break;
        }
      } else {
        cv_.wait(lock, ready);
      }
      // Exit is checked before the queue, so work queued after the request is not run, except
      // output.
      if (exit_code_) {
        code = *exit_code_;
        exiting = true;
        break;
      }
      if (queue_.empty()) continue;
      fn = std::move(queue_.front().fn);
      queue_.pop_front();
    }
    // Runs outside the lock, so the work may post more.
    fn();
  }
  if (exiting) write_queued_output();
  if (wake[1] < 0) {
    reader.detach();  // no way to wake it: left blocked on input never read
    return code;
  }
  (void)!::write(wake[1], "x", 1);
  reader.join();
  ::close(wake[0]);
  ::close(wake[1]);
  return code;
}

ShellFactory headless_shell_factory() {
  ShellFactory f;
  f.kind = ShellKind::Headless;
  // The storage paths are unused; the shell takes the default standard input and output.
  f.make = [](const storage::RuntimeStoragePaths&) -> Result<std::unique_ptr<Host>> {
    return std::unique_ptr<Host>(std::make_unique<HeadlessShell>());
  };
  return f;
}

void HeadlessShell::read_lines(int fd, int stop) {
  auto deliver = [this](std::string line) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    post([this, line = std::move(line)] { handle_line(line); });
  };
  std::string pending;
  // A line arriving over many reads is not rescanned. For a 100 KB line read in 64 KB pieces, the
  // second search starts at offset 65536.
  std::size_t scanned = 0;  // no newline before this offset of `pending`
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, stop >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is checked before reading, so run()'s wake ends the thread even if input is also ready.
    if (stop >= 0 && fds[1].revents != 0) return;  // run() is over
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input (0) or any other read error ends the loop.
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos;
         start = nl + 1) {
      deliver(pending.substr(start, nl - start));
    }
    // Complete lines are dropped, leaving only the partial last line.
    pending.erase(0, start);
    scanned = pending.size();
  }
  // A final line with no newline is still delivered.
  if (!pending.empty()) deliver(std::move(pending));
  std::lock_guard<std::mutex> lock(mutex_);
  input_ended_ = true;
  cv_.notify_one();
}

}  // namespace qv::shell
