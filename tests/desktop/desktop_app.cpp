/*
 * Starts the desktop program as a Child on an XSession's display, with its runtime folder and
 * profile root either given or created as temporary folders this object owns, and with its
 * standard output and error sent to one file in its own working folder. The three-string
 * constructor packs its arguments into DesktopOptions and delegates. output, logged and
 * quit_from_badge read that file or act on the running child.
 */
#include "desktop/desktop_app.h"

#include <sys/stat.h>

#include <algorithm>

namespace qv::test {

DesktopApp::DesktopApp(const XSession& session, std::string runtime_dir, std::string profile_root)
    : DesktopApp(session, [&] {
        DesktopOptions o;
        o.runtime_dir = std::move(runtime_dir);
        o.profile_root = std::move(profile_root);
        return o;
      }()) {}

DesktopApp::DesktopApp(const XSession& session, DesktopOptions options) {
  std::string runtime_dir = std::move(options.runtime_dir);
  std::string profile_root = std::move(options.profile_root);
  // An owned TempDir lives as long as the app, so the path handed to the child stays valid.
  if (runtime_dir.empty()) {
    own_runtime_.emplace();
    runtime_dir = own_runtime_->str();
  }
  if (profile_root.empty()) {
    own_profile_.emplace();
    profile_root = own_profile_->str();
  }
  ::chmod(runtime_dir.c_str(), 0700);
  runtime_dir_ = runtime_dir;
  profile_root_ = profile_root;
  output_path_ = (workdir_ / "output.txt").string();
  Child::Options o;
  o.pass_env = std::vector<std::string>{"PATH", "LANG", "TZ"};
  o.env = {{"DISPLAY", session.display()},
           {"XDG_RUNTIME_DIR", runtime_dir_},
           {"HOME", workdir_.str()},
           {"TMPDIR", workdir_.str()},
           {"QUILLOVOX_LOG_LEVEL", "trace"}};
  if (options.mock) {
    o.env["QUILLOVOX_MOCK_HARDWARE"] = "1";
    o.env["QUILLOVOX_MOCK_BACKEND"] = "1";
  }
  // Applied last, so an entry here replaces DISPLAY, HOME or a mock switch set above.
  for (auto& [name, value] : options.env) o.env[name] = value;
  // One file for both streams, so output() shows them interleaved in write order.
  o.output_file = o.error_file = output_path_;
  o.workdir = workdir_.str();
  std::vector<std::string> argv = {QV_DESKTOP_BIN, "--quillovox-profile-root", profile_root_};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  process_ = Child(argv, o);
}

std::string DesktopApp::output() const {
  return read_file(output_path_);
}

bool DesktopApp::logged(const std::vector<std::string>& lines, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        auto out = output();
        return std::all_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return out.find(l) != std::string::npos; });
      },
      timeout);
}

int DesktopApp::quit_from_badge(const XSession& session, const std::string& badge) {
  // The click below lands wherever these moves leave the pointer, at 186,30 inside the badge.
  session.tool({"xdotool", "mousemove", "--window", badge, "150", "30"});
  session.tool({"xdotool", "mousemove", "--window", badge, "186", "30"});
  int status = -1;
  // Each round clicks and then waits up to 5 s for the exit. After 60 s of rounds, status is still
  // -1, and that is what is returned.
  wait_until(
      [&] {
        session.tool({"xdotool", "click", "1"});
        status = wait_exit(5s);
        return status != -1;
      },
      60s);
  return status;
}

}  // namespace qv::test
