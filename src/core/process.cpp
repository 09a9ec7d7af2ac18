/*
 * Starts child programs with posix_spawnp in three ways: run_process feeds optional input,
 * captures standard output and error, and waits for the exit; spawn_detached starts a quiet child
 * in its own session and reaps it on a background task; run_process_within waits up to a limit and
 * then hands the child to that background reaping. Each child gets the environment built by
 * ChildEnv, in which variables changed through set_engine_env are put back to the user's values or
 * removed. set_engine_env and ChildEnv share one mutex and one table of original values.
 */
#include "core/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/tasks.h"

extern char** environ;

namespace qv {

std::string ProcessOutput::status_text() const {
  // A non-negative exit code means a normal exit; otherwise the signal number is shown.
  if (exit_code >= 0) return fmt::format("exit status: {}", exit_code);
  return fmt::format("signal: {}", signal);
}

namespace {
// Owns one descriptor and closes it on scope exit, so every early return releases the pipe ends.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

ProcessOutput output_of(int status) {
  ProcessOutput result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The user's values of the variables set for the engine (none: unset).
std::mutex engine_env_mutex;
std::map<std::string, std::optional<std::string>>& engine_env_originals() {
  static std::map<std::string, std::optional<std::string>> originals;
  return originals;
}

// This process's environment as its children get it.
struct ChildEnv {
  // Example: the user had LANG=C and set_engine_env changed it, so the child gets LANG=C back; a
  // name the user had unset is left out entirely; names never passed to set_engine_env go through
  // as they are.
  ChildEnv() {
    std::lock_guard lock(engine_env_mutex);
    const auto& originals = engine_env_originals();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto name = std::string(entry.substr(0, entry.find('=')));
      auto own = originals.find(name);
      if (own == originals.end()) {
        entries.emplace_back(entry);
      } else if (own->second) {
        entries.push_back(name + "=" + *own->second);
      }
    }
    // The pointers are taken only after entries stops growing, because growth would move the
    // strings.
    for (auto& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  // O_CLOEXEC keeps the pipe ends out of the child except for the copies dup2 places on
  // descriptors 0 to 2, which do not carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}
}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const std::optional<std::string>& input) {
  if (argv.empty()) return Err("no program given");
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    return Err(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The environment must stay alive until posix_spawnp returns.
  ChildEnv env;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(fmt::format("failed to start {}: {}", argv[0], std::strerror(rc)));
  // The parent drops the child's ends, so reads reach end of file once the child closes its own;
  // without this the loop below would never end.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  std::string pending = input.value_or("");
  size_t written = 0;
  // With no input the child's standard input is closed at once and it sees end of file.
  if (pending.empty()) in_w.reset();
  // Both outputs are read while input is written, so a child that fills one output pipe is never
  // blocked against a parent stuck writing its input.
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops reading and goes straight to waiting for the exit.
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.fd) {
        ssize_t k = ::write(in_w.fd, pending.data() + written, pending.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        // A failed write, or all input sent, closes the write end so the child sees end of file.
        if (k < 0 || written >= pending.size()) in_w.reset();
        continue;
      }
      char buf[8192];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_r.fd ? result.out : result.err;
      if (k > 0) {
        sink.append(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        if (fds[i].fd == out_r.fd)
          out_r.reset();
        else
          err_r.reset();
      }
    }
  }
  int status = 0;
  // The wait is retried when interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessOutput ended = output_of(status);
  result.exit_code = ended.exit_code;
  result.signal = ended.signal;
  return result;
}

namespace {

// Standard streams on /dev/null, its own session and default signal
// handling, so the child outlives neither our terminal nor our pipes.
Result<pid_t> spawn_quiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err("no program given");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    // Descriptor 0 is opened for reading and 1 and 2 for writing on /dev/null.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, not in the child
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An empty mask keeps the child from inheriting this thread's blocked signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  ChildEnv env;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.pointers.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(fmt::format("failed to start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Reaped by polling, so that an exit of the client never waits for it.
void reap_in_background(pid_t pid, std::function<void(const ProcessOutput&)> on_exit) {
  TaskRunner::global().spawn([pid, on_exit = std::move(on_exit)] {
    // Polls every 200 ms until the child exits, waitpid fails, or the runner reports cancellation,
    // which leaves the child unreaped.
    while (!TaskRunner::global().cancelled()) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (on_exit) on_exit(output_of(status));
        return;
      }
      if (r < 0 && errno != EINTR) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn_quiet(argv);
  if (!pid) return std::move(pid).take_error();
  // No callback: the exit is only reaped.
  reap_in_background(*pid, {});
  return Ok();
}

Result<std::optional<ProcessOutput>> run_process_within(
    const std::vector<std::string>& argv, std::chrono::milliseconds limit,
    std::function<void(const ProcessOutput&)> late_exit) {
  auto pid = spawn_quiet(argv);
  if (!pid) return std::move(pid).take_error();
  // The pause doubles up to 20 ms: sleeps of 1, 2, 4, 8, 16, then 20 ms each.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) return std::optional<ProcessOutput>(output_of(status));
    if (r < 0 && errno != EINTR) return std::optional<ProcessOutput>();  // reaped elsewhere
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Past the limit the result is empty, and late_exit runs later on the background task if the
  // child exits.
  reap_in_background(*pid, std::move(late_exit));
  return std::optional<ProcessOutput>();
}

void set_engine_env(const std::string& name, const std::string& value, bool keep_user_value) {
  std::lock_guard lock(engine_env_mutex);
  const char* user = std::getenv(name.c_str());
  // try_emplace keeps the first value seen for a name, so a later call never records the engine's
  // own value as the user's.
  engine_env_originals().try_emplace(name, user ? std::optional<std::string>(user) : std::nullopt);
  // With keep_user_value a value the user set wins and the variable is left as it is.
  if (keep_user_value && user != nullptr) return;
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace qv
