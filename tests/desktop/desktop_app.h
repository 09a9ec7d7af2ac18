// The desktop program under test, started on the display of an XSession
// (with the mock switches unless asked otherwise), its own runtime folder
// and profile root, and stopped by its pid.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace qv::test {

struct DesktopOptions {
  // Fresh temporary folders when empty.
  std::string runtime_dir;
  std::string profile_root;
  // QUILLOVOX_MOCK_HARDWARE and QUILLOVOX_MOCK_BACKEND.
  bool mock = true;
  // Added to (or replacing) the program's environment.
  std::map<std::string, std::string> env;
  // Added after the profile-root flag.
  std::vector<std::string> args;
};

class DesktopApp {
 public:
  // Fresh temporary runtime folder and profile root unless given.
  DesktopApp(const XSession& session, std::string runtime_dir = "", std::string profile_root = "");
  DesktopApp(const XSession& session, DesktopOptions options);
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  // Waits for the exit status (-1 on timeout).
  int wait_exit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }
  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& profile_root() const { return profile_root_; }
  std::string store_path() const { return profile_root_ + "/config/quillovox-store.json"; }
  // The program's HOME and TMPDIR.
  std::string home() const { return workdir_.str(); }
  // Standard output and error so far.
  std::string output() const;
  // Waits until the output holds every one of `lines` (a loaded machine may
  // take long to start the pages' web processes).
  bool logged(const std::vector<std::string>& lines, std::chrono::milliseconds timeout = 60s);
  // Hovers the badge so its power button shows, then presses it until the
  // program ends (a press before the hover has painted does nothing); the
  // exit status, -1 when it never ended.
  int quit_from_badge(const XSession& session, const std::string& badge);

 private:
  std::optional<TempDir> own_runtime_;
  std::optional<TempDir> own_profile_;
  std::string runtime_dir_;
  std::string profile_root_;
  std::string output_path_;
  TempDir workdir_;
  Child process_;
};

}  // namespace qv::test
