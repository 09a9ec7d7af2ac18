#include "desktop/desktop_app.h"

#include <sys/stat.h>

namespace qv::test {

DesktopApp::DesktopApp(const XSession& session, std::string runtime_dir, std::string profile_root) {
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
  o.env = {{"DISPLAY", session.display()},   {"XDG_RUNTIME_DIR", runtime_dir_},
           {"HOME", workdir_.str()},         {"TMPDIR", workdir_.str()},
           {"QUILLOVOX_MOCK_HARDWARE", "1"}, {"QUILLOVOX_MOCK_BACKEND", "1"},
           {"QUILLOVOX_LOG_LEVEL", "trace"}};
  o.output_file = o.error_file = output_path_;
  o.workdir = workdir_.str();
  process_ = Child({QV_DESKTOP_BIN, "--quillovox-profile-root", profile_root_}, o);
}

std::string DesktopApp::output() const {
  return read_file(output_path_);
}

}  // namespace qv::test
