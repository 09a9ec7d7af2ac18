/*
 * Runs a headless Xvfb server with openbox, X command-line tools against it, and the desktop
 * program under test, each spawned with posix_spawnp and an environment built from scratch. The
 * VirtualDesktop constructor must finish first: it reads the display number from Xvfb and waits
 * until openbox announces itself. Processes are stopped by pid with SIGTERM and then SIGKILL:
 * started programs first, then openbox, then the server. DesktopApp keeps the exit status once it
 * has reaped the program, so later waits return it and the destructor sends no signal.
 */
#include "desktop/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace qv::test {

namespace {

// Only PATH, LANG and TZ come from the test's environment, and extra overrides them. The map
// yields NAME=value strings in name order, e.g. {"DISPLAY=:5", "PATH=..."}.
std::vector<std::string> scrubbed_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "LANG", "TZ"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Standard input is /dev/null and standard output and error both go to out_fd. The dups are
// applied after these, and workdir, when given, becomes the child's current folder.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            const std::vector<std::pair<int, int>>& dups = {}, const std::string& workdir = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opened close-on-exec like the callers' descriptors: only the dup2 copies survive into the
  // child.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  for (auto [from, to] : dups) posix_spawn_file_actions_adddup2(&fa, from, to);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers; the strings outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  // The file actions and /dev/null are released before the throw; descriptors passed in remain the
  // caller's to close.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Waits up to 50 polls of 100 ms (about 5 s) after SIGTERM before SIGKILL. Resetting pid to -1
// makes a second call a no-op, and the pid <= 0 guard keeps kill from signalling a process group.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

// The check runs before the deadline test, so a zero timeout still checks once.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

VirtualDesktop::VirtualDesktop() {
  // Xvfb chooses a free display itself and writes its number to fd 3.
  // -noreset: otherwise the server resets when its last client leaves, and
  // a window manager connecting at that moment fails to start.
  int fds[2];
  // Close-on-exec, so only the write end duplicated onto fd 3 reaches Xvfb.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  xvfb_ = spawn(
      {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x900x24"},
      scrubbed_env({}), quiet, {{fds[1], 3}});
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char buf[32];
  // Each poll waits up to 15 s. A read of 0 means Xvfb closed its end, which ends the loop. "5\n"
  // gives the display ":5".
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Without a newline, no display number arrived; the server is stopped before the throw.
  if (number.find('\n') == std::string::npos) {
    stop(xvfb_);
    ::close(quiet);
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  openbox_ =
      spawn({"openbox"}, scrubbed_env({{"DISPLAY", display_}, {"HOME", "/nonexistent"}}), quiet);
  ::close(quiet);
  // _NET_SUPPORTING_WM_CHECK on the root window is the EWMH sign that a window manager is running.
  bool managed = eventually([&] {
    auto r = tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    return r.status == 0 && r.out.find("window id") != std::string::npos;
  });
  if (!managed) {
    stop(openbox_);
    stop(xvfb_);
    throw std::runtime_error("openbox did not start on " + display_);
  }
}

VirtualDesktop::~VirtualDesktop() {
  // Clients stop before the window manager and the server they draw on.
  for (pid_t& pid : others_) stop(pid);
  stop(openbox_);
  stop(xvfb_);
}

ToolRun VirtualDesktop::tool(const std::vector<std::string>& argv) const {
  // Output goes to a file in a fresh folder, read only after waitpid has returned.
  TempDir dir;
  std::string path = (dir / "out").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn(argv, scrubbed_env({{"DISPLAY", display_}}), fd);
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool ended by a signal reports -1.
  return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(path)};
}

std::optional<std::string> VirtualDesktop::wait_window(const std::string& title,
                                                       std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  eventually(
      [&] {
        auto r = tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        if (r.status != 0 || r.out.empty()) return false;
        // Keeps only the first id; if the timeout passes without a match, found stays empty.
        found = r.out.substr(0, r.out.find('\n'));
        return true;
      },
      timeout);
  return found;
}

void VirtualDesktop::start(const std::vector<std::string>& argv) {
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  others_.push_back(
      spawn(argv, scrubbed_env({{"DISPLAY", display_}, {"HOME", "/nonexistent"}}), quiet));
  ::close(quiet);
}

// X reports IsViewable only when the window and all its ancestors are mapped.
bool VirtualDesktop::viewable(const std::string& window) const {
  return tool({"xwininfo", "-id", window}).out.find("Map State: IsViewable") != std::string::npos;
}

DesktopApp::DesktopApp(const VirtualDesktop& desktop, std::string runtime_dir,
                       std::string profile_root)
    : DesktopApp(desktop, [&] {
        DesktopOptions o;
        o.runtime_dir = std::move(runtime_dir);
        o.profile_root = std::move(profile_root);
        return o;
      }()) {}

DesktopApp::DesktopApp(const VirtualDesktop& desktop, const DesktopOptions& options) {
  std::string runtime_dir = options.runtime_dir;
  std::string profile_root = options.profile_root;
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
  // Created and emptied before the spawn; the child keeps its own copy after the close below.
  int fd = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::map<std::string, std::string> env{{"DISPLAY", desktop.display()},
                                         {"XDG_RUNTIME_DIR", runtime_dir_},
                                         {"HOME", workdir_.str()},
                                         {"TMPDIR", workdir_.str()},
                                         {"QUILLOVOX_LOG_LEVEL", "trace"}};
  if (options.mock) {
    env["QUILLOVOX_MOCK_HARDWARE"] = "1";
    env["QUILLOVOX_MOCK_BACKEND"] = "1";
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> argv{QV_DESKTOP_BIN, "--quillovox-profile-root", profile_root_};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // scrubbed_env adds PATH, LANG and TZ, and the child starts in workdir_.
  pid_ = spawn(argv, scrubbed_env(env), fd, {}, workdir_.str());
  ::close(fd);
}

DesktopApp::~DesktopApp() {
  // Once a status is recorded the pid is reaped, so it is not signalled again.
  if (!status_) stop(pid_);
}

bool DesktopApp::running() {
  // A zero timeout makes one non-blocking waitpid.
  return wait_exit(std::chrono::milliseconds(0)) == -1;
}

int DesktopApp::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  bool done = eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Death by a signal maps to 128 plus its number; SIGKILL (9) gives 137, so -1 only ever
        // means not yet ended.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return done ? *status_ : -1;
}

std::string DesktopApp::output() const {
  return read_file(output_path_);
}

}  // namespace qv::test
