/*
 * Spawns a test process with posix_spawnp and tracks it by its pid, wiring its standard streams
 * from the options. Input comes from a file or from a pipe the parent writes to; output is
 * captured through a pipe, appended to a file or discarded; errors go to a file or are discarded.
 * Captured output builds up in buffered_, which fill() extends one read at a time and which
 * output() and read_line() consume. running() reaps the child without blocking and caches its exit
 * code in status_, which wait() and stop() rely on. stop() runs on destruction and before a move
 * assignment, so each Child ends its own process and closes its descriptors.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/wait.h"

extern char** environ;

namespace qv::test {

namespace {

// With pass_env set, only the named variables are copied from this process, otherwise the whole
// environment is; options.env then overrides either, and the map keeps one sorted entry per name.
std::vector<std::string> environment(const Child::Options& options) {
  std::map<std::string, std::string> env;
  if (options.pass_env) {
    for (const auto& name : *options.pass_env) {
      if (const char* v = std::getenv(name.c_str())) env[name] = v;
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> lines;
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  return lines;
}

int open_or_throw(const std::string& path, int flags) {
  // O_CLOEXEC keeps the descriptor out of other children spawned meanwhile; the child still
  // receives it through the dup2 actions, since dup2 clears that flag on the copy.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Options& options) {
  // envp and argp point into env_lines and args, so those vectors must stay alive until
  // posix_spawnp has run.
  std::vector<std::string> env_lines = environment(options);
  std::vector<char*> envp;
  for (auto& l : env_lines) envp.push_back(l.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Descriptors the child gets (closed here once it started).
  std::vector<int> theirs;
  auto close_theirs = [&] {
    for (int fd : theirs) ::close(fd);
    theirs.clear();
  };
  int in_fd = -1, out_fd = -1, err_fd = -1;
  try {
    // /dev/null is opened first and serves as the default for output and errors.
    int devnull = open_or_throw("/dev/null", O_RDWR);
    theirs.push_back(devnull);
    if (!options.input_file.empty()) {
      in_fd = open_or_throw(options.input_file, O_RDONLY);
      theirs.push_back(in_fd);
    } else {
      // Without an input file the child reads from a pipe; the parent keeps the write end in
      // in_fd_ for write_all and close_input.
      int in_pipe[2];
      if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      in_fd = in_pipe[0];
      theirs.push_back(in_fd);
      in_fd_ = in_pipe[1];
    }
    if (options.capture_output) {
      int out_pipe[2];
      // Captured output flows the other way: the child writes to the pipe's write end and the
      // parent reads from out_fd_.
      if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      out_fd = out_pipe[1];
      theirs.push_back(out_fd);
      out_fd_ = out_pipe[0];
    } else if (!options.output_file.empty()) {
      out_fd = open_or_throw(options.output_file, O_WRONLY | O_CREAT | O_APPEND);
      theirs.push_back(out_fd);
    } else {
      out_fd = devnull;
    }
    // When errors go to the same file as the output, they reuse the output's descriptor instead of
    // opening the file twice; with capture_output the output is a pipe, so the error file is
    // opened separately.
    if (!options.error_file.empty() && options.error_file == options.output_file &&
        !options.capture_output) {
      err_fd = out_fd;
    } else if (!options.error_file.empty()) {
      err_fd = open_or_throw(options.error_file, O_WRONLY | O_CREAT | O_APPEND);
      theirs.push_back(err_fd);
    } else {
      err_fd = devnull;
    }
  } catch (...) {
    // If an open fails, the descriptors made so far are closed on both sides before the exception
    // leaves, because no destructor runs for a constructor that throws.
    close_theirs();
    close_fds();
    throw;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workdir.c_str());
  // Default signal handling and an empty mask, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  // SIGPIPE goes back to its default in the child because this program ignores it; see
  // kSigpipeIgnored below.
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child now holds its own copies, so the parent's ends are closed; a write end kept here
  // would stop fill() from ever seeing end of file.
  close_theirs();
  if (rc != 0) {
    // On a failed spawn, pid_ is reset and the parent's pipe ends are closed before throwing,
    // since the destructor will not run.
    pid_ = -1;
    close_fds();
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // A program may end without reading all of its input: what it left unread
  // is no failure of the start.
  if (options.input) write_all(*options.input);
  // Unless open_input is set, the input pipe is closed right after the optional text, so the child
  // sees end of input.
  if (!options.open_input) close_input();
}

Child::~Child() {
  // Destruction stops the process, so a Child going out of scope does not leave its process
  // running.
  stop();
}

// The move constructor reuses move assignment, which takes the pid, descriptors, buffer and status
// and leaves other holding no process or descriptors.
Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A process this object already owns is stopped before it takes over the other's.
    stop();
    pid_ = other.pid_;
    in_fd_ = other.in_fd_;
    out_fd_ = other.out_fd_;
    buffered_ = std::move(other.buffered_);
    status_ = other.status_;
    other.pid_ = -1;
    other.in_fd_ = -1;
    other.out_fd_ = -1;
  }
  return *this;
}

bool Child::running() {
  // A cached status means the child was already reaped, so waitpid is not called on that pid
  // again.
  if (pid_ < 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit keeps its code and a death by signal becomes 128 plus the signal number, so
    // SIGTERM (15) gives 143; anything else becomes -1.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return false;
  }
  // waitpid returns 0 while the child still runs; an error (-1) also reports the child as not
  // running.
  return r == 0;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return -1;
  // Woken by the exit itself, so that a benchmark timing a program sees its
  // end when it comes; polled where the kernel gives no process descriptor.
  // (glibc 2.36 declares pidfd_open without C linkage: the system call itself.)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) {
    wait_until([&] { return !running(); }, timeout);
    return status_.value_or(-1);
  }
  // With a process descriptor, poll wakes when the child exits; each wait is capped at 60 seconds,
  // and the loop rechecks running() and the deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
  }
  ::close(fd);
  return status_.value_or(-1);
}

bool Child::fill(std::chrono::steady_clock::time_point deadline) {
  // fill returns false when nothing more can come: no pipe, a passed deadline, or end of file. A
  // poll timeout or an interrupted read returns true, so callers loop and recheck the deadline.
  if (out_fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
  char buf[65536];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  // End of file or a read error closes the pipe for good, so later calls return false at once.
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Child::output(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // output reads until end of file or the deadline and returns the whole buffer without consuming
  // it, so a later call returns the same text again.
  while (fill(deadline)) {
  }
  return buffered_;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reading stops as soon as a newline is buffered; the line is taken without its newline and the
  // bytes after it stay for the next call, while a partial line at the deadline gives none and
  // stays buffered.
  while (buffered_.find('\n') == std::string::npos && fill(deadline)) {
  }
  auto nl = buffered_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

// A peer that has ended (a child's input, an X server killed by a test)
// must fail the write, not end the test program, as the programs under test
// ignore the signal too. Children get the default back when they start.
[[maybe_unused]] const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// write_all loops over partial writes and retries on EINTR; a closed input or a failed write
// returns false, which write_input turns into an exception.
bool Child::write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = in_fd_ < 0 ? -1 : ::write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Child::write_input(const std::string& text) {
  if (!write_all(text)) {
    throw std::runtime_error("cannot write to the standard input of a child process");
  }
}

void Child::close_input() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

// stop asks with SIGTERM, waits up to three seconds, then sends SIGKILL and waits up to three
// more; running() reaps the child during those waits.
void Child::stop() {
  close_input();
  if (pid_ > 0) {
    if (running()) {
      ::kill(pid_, SIGTERM);
      if (!wait_until([&] { return !running(); }, std::chrono::seconds(3))) {
        ::kill(pid_, SIGKILL);
        wait_until([&] { return !running(); }, std::chrono::seconds(3));
      }
    }
    // pid_ is cleared even when the child did not end in time, so this object no longer tracks
    // that process.
    pid_ = -1;
  }
  close_fds();
}

void Child::close_fds() {
  close_input();
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

}  // namespace qv::test
