/*
 * Starts and stops the helper processes that desktop tests need, and queries the X server they run
 * against. Child spawns a program with posix_spawnp, feeds and closes its standard input, buffers
 * its standard output through a pipe, and reaps it with waitpid. XSession, xclip_own and
 * BusSession build on Child, and each waits with wait_until for a sign of readiness it can observe
 * before returning. XSession sets DISPLAY in this process's environment, and that shared state is
 * how the x helpers and later children find the server. Every X query opens and closes its own
 * connection, so no connection is kept between calls.
 */
#include "support/desktop_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/process.h"
// Xlib's macros last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// The Child constructor reads environ as the base of each child's environment, so a DISPLAY set by
// XSession reaches every child started afterwards.
extern char** environ;

namespace qv::test {

// The condition is tested before the deadline, so it runs at least once even with a zero timeout.
// It sleeps 20ms between tries, so a call may overrun the timeout by one sleep plus one
// evaluation.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- Child ------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const Options& options) {
  // A std::map keeps one value per name, so an entry of options.env replaces the inherited one of
  // the same name, and the resulting environment is sorted by name. Inherited entries without '='
  // are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  // posix_spawnp takes non-const char*, so the arguments are copied into a local vector whose
  // buffers stay alive through the spawn; argp[0] is looked up on PATH.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // Every descriptor is opened close-on-exec, so only the three that dup2 places on 0, 1 and 2
  // reach the child. No child holds a stray write end that would keep a pipe from reporting end of
  // file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // /dev/null receives standard output and standard error when they are neither captured nor sent
  // to a file.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, options.capture_output ? out_pipe[1] : devnull, 1);
  // The error file is opened for appending, so several children can share it and text already in
  // it is kept. If it cannot be opened, standard error goes to /dev/null instead.
  int err_fd = options.error_file.empty() ? -1
                                          : ::open(options.error_file.c_str(),
                                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  posix_spawn_file_actions_adddup2(&fa, err_fd >= 0 ? err_fd : devnull, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and with SIGPIPE at its default action, whatever the
  // test runner has blocked or ignored. It therefore reacts to SIGTERM and to a closed pipe as a
  // program started from a shell would.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(devnull);
  if (err_fd >= 0) ::close(err_fd);
  // The parent closes its copy of the write end, so a read returns end of file as soon as the
  // child, and anything it forked, has closed standard output.
  if (options.capture_output) {
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
  }
  // On failure every descriptor still open is closed and pid_ is reset, so the half-built object
  // holds nothing when the exception leaves the constructor.
  if (rc != 0) {
    ::close(in_pipe[1]);
    if (out_fd_ >= 0) ::close(out_fd_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // The whole input is written before the constructor returns. A pipe holds only a limited amount,
  // so a large input blocks here until the child reads it, and a write error ends the loop early.
  // Standard input is closed either way, so the child sees end of file right after the input, or
  // at once when there is none.
  if (options.input) {
    const std::string& in = *options.input;
    std::size_t done = 0;
    while (done < in.size()) {
      ssize_t n = ::write(in_pipe[1], in.data() + done, in.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(in_pipe[1]);
}

// Destruction stops a child that is still running, so a test that throws leaves no process behind.
Child::~Child() {
  stop();
}

// The members start at their defaults, so the stop() inside the assignment finds nothing to stop.
Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

// This object's old child is stopped first. The source is left with pid_ and out_fd_ at -1, so its
// destructor neither kills the moved process nor closes the moved pipe.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    buffered_ = std::move(other.buffered_);
    status_ = other.status_;
    other.pid_ = -1;
    other.out_fd_ = -1;
  }
  return *this;
}

// Once waitpid reaps the child, the status is cached in status_, because a second waitpid on the
// same pid would no longer find it. A waitpid error also reports the child as not running, without
// recording a status.
bool Child::running() {
  if (pid_ < 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit gives its code, so exit(3) gives 3. Death by signal N gives 1000 + N, so
    // SIGTERM (15) gives 1015. Anything else gives -1.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : -1;
    return false;
  }
  return r == 0;
}

// Polls running() every 20ms through wait_until. The result is -1 when there is no child, or when
// it is still running at the timeout.
int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return -1;
  wait_until([&] { return !running(); }, timeout);
  return status_.value_or(-1);
}

// One call does at most one poll and one read of up to 4096 bytes, so callers loop. A poll timeout
// or error returns true, and the next call then finds the deadline passed and returns false.
bool Child::fill(std::chrono::steady_clock::time_point deadline) {
  if (out_fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  // End of file or a read error closes the pipe and sets out_fd_ to -1, so every later fill
  // returns false at once.
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// The buffer is returned but not cleared, so it also holds anything that read_line has not yet
// taken.
std::string Child::output(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return buffered_;
}

// Reads only until some newline is buffered. The line is removed from the buffer, and text after
// it stays for the next call. A last line without a newline is never returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered_.find('\n') == std::string::npos && fill(deadline)) {
  }
  auto nl = buffered_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

// SIGTERM gets 3 seconds, and if the child is still not reaped, SIGKILL gets 3 more. pid_ is
// cleared either way, while status_ keeps what running() recorded.
void Child::stop() {
  if (pid_ > 0) {
    if (running()) {
      ::kill(pid_, SIGTERM);
      if (!wait_until([&] { return !running(); }, 3s)) {
        ::kill(pid_, SIGKILL);
        wait_until([&] { return !running(); }, 3s);
      }
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

// ---- X ----------------------------------------------------------------------

namespace {

// Opens a connection to the display named by DISPLAY on construction and closes it on destruction;
// d stays null when no server accepts.
struct XConn {
  Display* d = XOpenDisplay(nullptr);
  ~XConn() {
    if (d != nullptr) XCloseDisplay(d);
  }
};

// Reads up to 1024 window ids from the root window's _NET_CLIENT_LIST; an absent property gives an
// empty list. Xlib returns format-32 data as an array of unsigned long, hence the cast.
std::vector<Window> client_list(Display* d) {
  Atom prop = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1024, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    auto* w = reinterpret_cast<unsigned long*>(data);
    out.assign(w, w + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// The property is an 8-bit UTF8_STRING, so count is the title's length in bytes. A window without
// _NET_WM_NAME yields an empty title.
std::string window_title(Display* d, Window w) {
  Atom prop = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// XSession installs this in place of Xlib's default handler, which ends the process. With it, a
// query on a window that has meanwhile vanished fails quietly instead.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

namespace x {

// Returns 0 when no server answers or when the window manager has set no active window.
unsigned long active_window() {
  XConn c;
  if (c.d == nullptr) return 0;
  Atom prop = XInternAtom(c.d, "_NET_ACTIVE_WINDOW", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  unsigned long w = 0;
  if (XGetWindowProperty(c.d, DefaultRootWindow(c.d), prop, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && count == 1) {
    w = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return w;
}

// Each poll opens a new connection and reads the client list afresh. A window id of 0 counts as
// not found, so the function either returns a nonzero id or throws.
unsigned long wait_window(const std::string& title, std::chrono::milliseconds timeout) {
  unsigned long found = 0;
  wait_until(
      [&] {
        XConn c;
        if (c.d == nullptr) return false;
        for (Window w : client_list(c.d)) {
          if (window_title(c.d, w) == title) {
            found = w;
            return true;
          }
        }
        return false;
      },
      timeout);
  if (found == 0) throw std::runtime_error("window did not appear: " + title);
  return found;
}

bool window_exists(unsigned long window) {
  XConn c;
  if (c.d == nullptr) return false;
  for (Window w : client_list(c.d)) {
    if (w == window) return true;
  }
  return false;
}

// XQueryKeymap fills 32 bytes with one bit per keycode, keycode k at bit k % 8 of byte k / 8; for
// example, keycode 37 is bit 5 of byte 4. A name with no keysym or no keycode gives code 0, and so
// false.
bool key_down(const std::string& keysym) {
  XConn c;
  if (c.d == nullptr) return false;
  KeyCode code = XKeysymToKeycode(c.d, XStringToKeysym(keysym.c_str()));
  char keys[32] = {};
  XQueryKeymap(c.d, keys);
  return code != 0 && ((keys[code / 8] >> (code % 8)) & 1) != 0;
}

}  // namespace x

// Tries displays :90 to :199 in turn and stops at the first one where Xvfb confirms the number.
// Each failed try stops its server and releases its lock before the next.
XSession::XSession() {
  XSetErrorHandler(ignore_errors);
  old_display_ = env_raw("DISPLAY");
  // A socket or lock file that is already present means another server holds that number.
  for (int n = 90; n < 200 && display_.empty(); ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    // Test processes starting at the same moment could otherwise pick the
    // same number: Xvfb's own lock does not settle every such race.
    int lock = ::open(("/tmp/.qv-test-display-" + std::to_string(n) + ".lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A lock file that cannot be opened, or that another process has locked, moves the search to
    // the next number. The flock is non-blocking, so a busy number costs no wait.
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    std::string name = ":" + std::to_string(n);
    Child::Options o;
    o.capture_output = true;
    // -displayfd 1: the server writes its display number once it listens,
    // which is the readiness signal; a taken display makes it exit and we
    // try the next. -noreset: without it the server resets whenever its last
    // client leaves, and drops the clients that connect meanwhile.
    Child server({"Xvfb", name, "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24",
                  "-displayfd", "1"},
                 o);
    // If Xvfb does not confirm the number, server goes out of scope at the end of this iteration
    // and its destructor stops it.
    auto line = server.read_line(10s);
    if (line && *line == std::to_string(n)) {
      display_ = name;
      // Moving the child into xvfb_ and keeping the lock descriptor makes both live as long as the
      // session. The non-empty display_ ends the loop.
      xvfb_ = std::move(server);
      display_lock_ = lock;
    } else {
      ::close(lock);
    }
  }
  if (display_.empty())
    throw std::runtime_error("Xvfb could not start on any display from :90 to :199");
  // DISPLAY is set in this process's environment, so XOpenDisplay(nullptr) and every Child started
  // later use the new server.
  env_set("DISPLAY", display_);
  // The window manager gives up at once when it cannot connect.
  if (!wait_until([] { return XConn().d != nullptr; }, 15s)) {
    throw std::runtime_error("Xvfb on " + display_ + " takes no connections");
  }
  Child::Options o;
  // HOME and XDG_CONFIG_HOME point into a temporary folder, so openbox reads no user configuration
  // and writes its files there.
  o.env = {{"HOME", home_.str()}, {"XDG_CONFIG_HOME", home_.str() + "/.config"}};
  o.error_file = (home_ / "openbox.log").string();
  wm_ = Child({"openbox", "--sm-disable"}, o);
  // An EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the
  // screen, so the presence of that property is the sign of readiness.
  bool managed = wait_until(
      [] {
        XConn c;
        if (c.d == nullptr) return false;
        Atom check = XInternAtom(c.d, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        bool ok = XGetWindowProperty(c.d, DefaultRootWindow(c.d), check, 0, 1, False, XA_WINDOW,
                                     &type, &format, &count, &after, &data) == Success &&
                  count == 1;
        if (data != nullptr) XFree(data);
        return ok;
      },
      15s);
  // The message reports whether each process is still alive, openbox's exit status from a single
  // zero-timeout check, and the contents of both places openbox may log to.
  if (!managed) {
    throw std::runtime_error(
        "openbox did not manage " + display_ + " (openbox " +
        (wm_.running() ? "running" : "ended with " + std::to_string(wm_.wait(0ms))) + ", Xvfb " +
        (xvfb_.running() ? "running" : "ended") + "): " + read_file(home_ / "openbox.log") +
        read_file(home_ / ".cache/openbox/openbox.log"));
  }
}

// openbox is stopped before the server it is connected to. The display lock is released only after
// Xvfb has gone, and DISPLAY is restored to the value seen at construction, or removed if there
// was none.
XSession::~XSession() {
  wm_.stop();
  xvfb_.stop();
  if (display_lock_ >= 0) ::close(display_lock_);
  if (old_display_) {
    env_set("DISPLAY", *old_display_);
  } else {
    env_unset("DISPLAY");
  }
}

// The text is written to xclip's standard input, which is then closed. The returned Child keeps
// xclip alive as the owner, and dropping it stops xclip.
Child xclip_own(const std::string& selection, const std::string& text) {
  Child::Options o;
  o.input = text;
  Child c({"xclip", "-quiet", "-selection", selection, "-i"}, o);
  std::string atom = selection == "clipboard" ? "CLIPBOARD" : "PRIMARY";
  // xclip owns the selection once it has read its input.
  if (!wait_until([&] { return xclip_read(selection) == text; })) {
    throw std::runtime_error("xclip did not take the " + selection + " selection");
  }
  return c;
}

// Returns none when xclip cannot be run or exits non-zero, as it does when the selection holds no
// text; otherwise returns its whole standard output unchanged.
std::optional<std::string> xclip_read(const std::string& selection) {
  auto r = run_process({"xclip", "-o", "-selection", selection});
  if (!r || r->exit_code != 0) return std::nullopt;
  return r->out;
}

// ---- D-Bus ------------------------------------------------------------------

BusSession::BusSession(bool with_keyring) {
  // The bus listens on a fresh socket under the temporary folder and accepts only EXTERNAL
  // authentication. Its policy lets any connection own any name, send anywhere and eavesdrop.
  write_file(dir_ / "bus.conf",
             R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
                 dir_.str() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  Child::Options o;
  o.capture_output = true;
  // --print-address=1 writes the bus address as one line on standard output once the daemon
  // listens, so that first line is both the sign of readiness and the address.
  bus_ = Child({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                "--print-address=1"},
               o);
  auto line = bus_.read_line(10s);
  if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = *line;
  if (!with_keyring) return;

  // The keyring gets its own home, data and runtime folders inside the temporary folder, and the
  // runtime folder is restricted to its owner.
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  Child::Options k;
  k.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
           {"HOME", (dir_ / "home").string()},
           {"XDG_DATA_HOME", (dir_ / "home").string()},
           {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
  k.input = "test-password";  // --unlock reads the login password from standard input
  keyring_ = Child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, k);
  // Readiness means the Secret Service name has an owner on this bus, which dbus-send asks. Each
  // poll fails while the keyring process is not running, so a daemon that has exited makes the
  // wait run its full 15 seconds and then throw.
  bool up = wait_until(
      [&] {
        if (!keyring_.running()) return false;
        auto r = run_process(
            {"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        return r && r->exit_code == 0 && r->out.find("boolean true") != std::string::npos;
      },
      15s);
  if (!up) throw std::runtime_error("gnome-keyring-daemon did not take the Secret Service name");
}

}  // namespace qv::test
