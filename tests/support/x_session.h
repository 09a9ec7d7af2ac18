// A private X session for the desktop tests: Xvfb on a free display with
// openbox as the window manager, both stopped by their pids. DISPLAY points
// at it for this process (and the programs it starts) while it lives; a
// session that cannot start fails the test (no silent skip). Small X
// queries and the `xclip` helpers work on that display.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv::test {

using namespace std::chrono_literals;

class XSession {
 public:
  XSession();  // throws when Xvfb or openbox cannot start
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  // Runs an X tool (xwininfo, xprop, xdotool, import) to completion; an
  // exit code of -1 when it could not start.
  ProcessOutput tool(const std::vector<std::string>& argv) const;
  // Starts a program on the display, stopped with the session.
  void start(const std::vector<std::string>& argv);
  // Stops the X server by its pid, as if it had gone away under the clients.
  void stop_server() { xvfb_.stop(); }

 private:
  TempDir home_;
  std::string display_;
  std::optional<std::string> old_display_;
  int display_lock_ = -1;  // held while the display is ours
  Child xvfb_;
  Child wm_;
  std::vector<Child> others_;
};

// Small X queries for the tests (their own connection each time).
namespace x {
unsigned long active_window();
// The managed window whose title is `title`, if there is one now.
std::optional<unsigned long> find_window(const std::string& title);
// The managed window whose title is `title`, waiting for it to appear.
unsigned long wait_window(const std::string& title, std::chrono::milliseconds timeout = 15s);
bool window_exists(unsigned long window);
// Whether the window is mapped and all its ancestors too.
bool viewable(unsigned long window);
// Whether the server sees the key of this keysym name as pressed.
bool key_down(const std::string& keysym);
// How many popups (unmanaged top-level windows, such as a select's menu)
// are showing; the toolkit keeps some of its own mapped all the time.
int popups_showing();
}  // namespace x

// Runs `xclip` in the foreground as the owner of a selection until another
// program takes it.
Child xclip_own(const std::string& selection, const std::string& text);
// `xclip -o`; none when the selection holds no text.
std::optional<std::string> xclip_read(const std::string& selection);

// A hostile owner of CLIPBOARD on the current display: every request for
// text is answered with an incremental (INCR) transfer that never ends, a
// chunk of `chunk` bytes each time the requestor takes the last one (after
// `pause`). Stopped with the object.
class EndlessSelectionOwner {
 public:
  EndlessSelectionOwner(std::size_t chunk, std::chrono::milliseconds pause);
  ~EndlessSelectionOwner();
  EndlessSelectionOwner(const EndlessSelectionOwner&) = delete;
  EndlessSelectionOwner& operator=(const EndlessSelectionOwner&) = delete;
  // Bytes handed over so far.
  std::size_t bytes_sent() const { return sent_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> sent_{0};
};

// A test suite sharing one X session; a session that cannot start fails
// every test of the suite loudly.
class XSessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      session_ = new XSession();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (session_ == nullptr) FAIL() << "the X session did not start: " << setup_error_;
  }
  static inline XSession* session_ = nullptr;
  static inline std::string setup_error_;
};

}  // namespace qv::test
