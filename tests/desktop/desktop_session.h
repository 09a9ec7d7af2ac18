// A private X display with a window manager, and the desktop program on it.
// Each is started by the test and stopped by its process id; a display that
// cannot start fails the test (no silent skip).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::test {

struct ToolRun {
  int status = -1;
  std::string out;
};

class VirtualDesktop {
 public:
  VirtualDesktop();  // throws when Xvfb or openbox cannot start
  ~VirtualDesktop();
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  const std::string& display() const { return display_; }
  // Runs an X tool (xwininfo, xprop, xdotool, import) on this display.
  ToolRun tool(const std::vector<std::string>& argv) const;
  // The id of the first window whose name is exactly `title`.
  std::optional<std::string> wait_window(
      const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool viewable(const std::string& window) const;
  // Starts a program on this display, stopped by its process id with the
  // desktop.
  void start(const std::vector<std::string>& argv);

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::vector<pid_t> others_;
  std::string display_;
};

struct DesktopOptions {
  std::string runtime_dir;   // fresh temporary one when empty
  std::string profile_root;  // likewise
  bool mock = true;          // the mock hardware and service switches
  std::map<std::string, std::string> env;
  std::vector<std::string> args;  // after the profile root flag
};

class DesktopApp {
 public:
  // Starts `quillovox` with the mock switches, its own runtime folder and
  // profile root (fresh temporary ones unless given).
  DesktopApp(const VirtualDesktop& desktop, std::string runtime_dir = "",
             std::string profile_root = "");
  DesktopApp(const VirtualDesktop& desktop, const DesktopOptions& options);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit status (-1 on timeout).
  int wait_exit(std::chrono::milliseconds timeout);
  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& profile_root() const { return profile_root_; }
  std::string store_path() const { return profile_root_ + "/config/quillovox-store.json"; }
  std::string output() const;

 private:
  std::optional<TempDir> own_runtime_;
  std::optional<TempDir> own_profile_;
  std::string runtime_dir_;
  std::string profile_root_;
  std::string output_path_;
  TempDir workdir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until `check` holds (polling), up to `timeout`.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace qv::test
