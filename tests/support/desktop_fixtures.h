// Fixtures of the desktop-integration tests: child processes stopped by
// their pid, a virtual X server with a window manager, a private session bus
// (with or without a keyring), and a shell that records the events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"

namespace qv::test {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// A process started by a test; stopped by its pid when the object goes.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing) ours
    std::optional<std::string> input;        // written to standard input, then closed
    bool capture_output = false;             // standard output readable with `output`
    std::string error_file;                  // standard error goes here (else nowhere)
  };
  Child() = default;
  Child(const std::vector<std::string>& argv, const Options& options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit status (-1 on timeout or signal).
  int wait(std::chrono::milliseconds timeout = 10s);
  // Standard output read until the process closes it (or the timeout).
  std::string output(std::chrono::milliseconds timeout = 10s);
  // First line of standard output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  void stop();

 private:
  // Reads what is there (waiting until `deadline`); false at the end of
  // the output or past the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// Xvfb on a free display (:90 to :199, no TCP) with openbox; DISPLAY is set
// for this process while the session lives. Throws when it cannot start.
class XSession {
 public:
  XSession();
  ~XSession();
  const std::string& display() const { return display_; }

 private:
  TempDir home_;
  std::string display_;
  std::optional<std::string> old_display_;
  int display_lock_ = -1;  // held while the display is ours
  Child xvfb_;
  Child wm_;
};

// Small X queries for the tests (their own connection each time).
namespace x {
unsigned long active_window();
// The managed window whose title is `title`, waiting for it to appear.
unsigned long wait_window(const std::string& title, std::chrono::milliseconds timeout = 15s);
bool window_exists(unsigned long window);
// Whether the server sees the key of this keysym name as pressed.
bool key_down(const std::string& keysym);
}  // namespace x

// Runs `xclip` in the foreground as the owner of a selection until another
// program takes it.
Child xclip_own(const std::string& selection, const std::string& text);
// `xclip -o`; none when the selection holds no text.
std::optional<std::string> xclip_read(const std::string& selection);

// A private session bus (no service activation, so nothing starts behind
// the test's back), optionally with an unlocked gnome-keyring.
class BusSession {
 public:
  explicit BusSession(bool with_keyring);
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  Child bus_;
  Child keyring_;
};

}  // namespace qv::test
