/*
 * Keeps to one running program per user and identifier. acquire takes an exclusive flock on a lock
 * file in a private runtime folder. The holder becomes the first instance and listens on a Unix
 * socket beside the lock. A later launch instead sends its args and cwd as one JSON line over that
 * socket and waits for "ok". The first instance reads each handed-over launch with accept_launch.
 * The destructor removes the socket before releasing the lock.
 */
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/env.h"
#include "core/regular_file.h"

namespace qv::shell {

namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path together with its terminating NUL.
  if (path.size() >= sizeof(addr.sun_path)) return Err("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Reads one line within `timeout_ms`.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  char buf[4096];
  // Reads until a newline arrives or 1 MiB (1 << 20 bytes) has been gathered. The timeout applies
  // to each poll, not to the whole read. Timeout, error or end of input without a newline gives
  // nullopt, and bytes after the first newline are dropped.
  while (line.find('\n') == std::string::npos && line.size() < 1 << 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto nl = line.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return line.substr(0, nl);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE. Partial sends
    // continue from where they stopped.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Hands the launch to the running instance; retries while it is still
// starting (it holds the lock before it listens).
Result<void> hand_over(const std::string& socket_path, const std::string& message) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::move(addr).take_error();
  // Up to 100 attempts 100 ms apart, about 10 seconds, wait for the first instance to start
  // listening. Once connected, a missing "ok" within 5 seconds fails at once with no retry.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool sent = write_all(fd, message + "\n");
      auto ack = sent ? read_line(fd, 5000) : std::nullopt;
      ::close(fd);
      if (ack && *ack == "ok") return Ok();
      return Err("the running instance did not acknowledge the launch");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Err("the running instance does not answer on " + socket_path);
}

}  // namespace

// XDG_RUNTIME_DIR is used as it is. Otherwise a per-uid folder is made under TMPDIR or /tmp, mode
// 0700. lstat then rejects a symlink, a folder owned by another user, or one that is open to group
// or others.
Result<std::string> single_instance_folder() {
  if (auto dir = env_nonempty("XDG_RUNTIME_DIR")) return *dir;
  std::string tmp = env_nonempty("TMPDIR").value_or("/tmp");
  std::string dir = tmp + "/quillovox-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(errno_text(("mkdir " + dir).c_str()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Err(errno_text(("stat " + dir).c_str()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return Err("unsafe runtime folder (not a private folder of this user): " + dir);
  }
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& args, const std::string& cwd) {
  auto folder = single_instance_folder();
  if (!folder) return std::move(folder).take_error();
  std::string lock_path = *folder + "/" + identifier + ".lock";
  std::string socket_path = *folder + "/" + identifier + ".sock";

  // Only a regular file serves as the lock; anything else at its name is
  // refused at once rather than waited on.
  auto opened = open_regular_fd(AT_FDCWD, lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return Err("open " + lock_path + ": " + opened.message());
  int lock_fd = opened.fd;
  // With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK, meaning another instance
  // is running. Any other error is reported as a failure.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return Err("lock " + lock_path + ": " + std::strerror(err));
    json message{{"args", args}, {"cwd", cwd}};
    if (auto r = hand_over(socket_path, dump(message)); !r) return std::move(r).take_error();
    // Success with an empty pointer tells the caller that the launch was handed over and this
    // process is not the first instance.
    return std::unique_ptr<SingleInstance>();
  }

  // We hold the lock: a socket file left by a crashed run is stale.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return std::move(addr).take_error();
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(fd, 8) != 0) {
    std::string why = errno_text(("listen " + socket_path).c_str());
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return Err(why);
  }
  ::chmod(socket_path.c_str(), 0600);
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);  // releases the lock last, so a new first instance binds anew
}

std::optional<json> SingleInstance::accept_launch() {
  // The listening socket is non-blocking, so this returns nullopt when no launch is waiting. The
  // accepted connection is read with a 2-second poll.
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto line = read_line(fd, 2000);
  std::optional<json> message;
  if (line) message = parse_json(*line);
  // Only a JSON object is acknowledged. Anything else gets no "ok", so the sender reports that the
  // launch was not acknowledged.
  if (message && message->is_object()) {
    (void)write_all(fd, "ok\n");
  } else {
    message.reset();
  }
  ::close(fd);
  return message;
}

}  // namespace qv::shell
