#include "support/headless_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qv::test {

namespace {

std::vector<std::string> base_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (const char* name :
       {"PATH", "HOME", "TMPDIR", "LANG", "DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
        "PULSE_SERVER", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& workdir, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  std::vector<char*> argv;
  std::string bin = QV_HEADLESS_BIN;
  argv.push_back(bin.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  return pid;
}

}  // namespace

HeadlessDriver::HeadlessDriver(HeadlessOptions options) {
  if (options.profile_root.empty()) {
    own_profile_.emplace();
    profile_root_ = own_profile_->str();
  } else {
    profile_root_ = options.profile_root;
  }
  std::vector<std::string> args =
      options.args.value_or(std::vector<std::string>{"--quillovox-profile-root", profile_root_});
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  err_path_ = (workdir_ / "stderr.txt").string();
  int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(args, base_env(options.env), workdir_.str(), in_pipe[0], out_pipe[1], err_fd);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

HeadlessDriver::~HeadlessDriver() {
  if (!exit_status_ && pid_ > 0) {
    if (finish(std::chrono::seconds(10)) == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void HeadlessDriver::send_line(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to quillovox-headless failed");
    }
    done += static_cast<size_t>(n);
  }
}

bool HeadlessDriver::read_more(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(left.count()));
  if (rc <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  size_t pos;
  while ((pos = buffer_.find('\n')) != std::string::npos) {
    std::string line = buffer_.substr(0, pos);
    buffer_.erase(0, pos + 1);
    auto parsed = parse_json(line);
    lines_.push_back(parsed ? *parsed : json{{"unparsed", line}});
  }
  return true;
}

json HeadlessDriver::call(const std::string& cmd, const json& args,
                          std::chrono::milliseconds timeout) {
  json id = next_id_++;
  send_line(dump(json{{"id", id}, {"cmd", cmd}, {"args", args}}));
  return wait_answer(id, timeout);
}

json HeadlessDriver::wait_answer(const json& id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : lines_) {
      if (line.is_object() && line.contains("id") && line["id"] == id &&
          (line.contains("ok") || line.contains("error"))) {
        return line;
      }
    }
    if (!read_more(deadline)) {
      if (std::chrono::steady_clock::now() >= deadline || out_fd_ < 0) {
        return json{{"id", id}, {"error", "test driver: no answer"}};
      }
    }
  }
}

std::optional<json> HeadlessDriver::wait_event(const std::string& name,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : lines_) {
      if (line.is_object() && line.value("event", "") == name) return line;
    }
    if (!read_more(deadline) &&
        (std::chrono::steady_clock::now() >= deadline || out_fd_ < 0)) {
      return std::nullopt;
    }
  }
}

std::vector<json> HeadlessDriver::events() {
  while (read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
  }
  std::vector<json> out;
  for (const auto& line : lines_) {
    if (line.is_object() && line.contains("event")) out.push_back(line);
  }
  return out;
}

std::vector<std::string> HeadlessDriver::broadcast_payloads(const std::string& name) {
  call("get_default_backend_url");
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.value("event", "") == name && e.value("target", "") == "*") out.push_back(dump(e["payload"]));
  }
  return out;
}

int HeadlessDriver::finish(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  return wait_exit(timeout);
}

int HeadlessDriver::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      while (read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
      }
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HeadlessDriver::stderr_text() { return read_file(err_path_); }

HeadlessRun run_headless(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::string>& env,
                         const std::string& workdir) {
  TempDir io;
  std::string in_path = (io / "in").string();
  write_file(in_path, input);
  std::string out_path = (io / "out").string();
  std::string err_path = (io / "err").string();
  int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn(args, base_env(env), workdir.empty() ? io.str() : workdir, in_fd, out_fd, err_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  HeadlessRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace qv::test
