// The desktop program under test, started on the display of an XSession
// with the mock switches, its own runtime folder and profile root, and
// stopped by its pid.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/child.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace qv::test {

class DesktopApp {
 public:
  // Fresh temporary runtime folder and profile root unless given.
  DesktopApp(const XSession& session, std::string runtime_dir = "", std::string profile_root = "");
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  // Waits for the exit status (-1 on timeout).
  int wait_exit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }
  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& profile_root() const { return profile_root_; }
  std::string store_path() const { return profile_root_ + "/config/quillovox-store.json"; }
  // Standard output and error so far.
  std::string output() const;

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
