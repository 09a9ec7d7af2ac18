/*
 * Routes SIGTERM, SIGINT and SIGHUP into a self-pipe. The handler writes the signal number as one
 * byte, and a watcher thread started by the constructor reads each byte and calls the stored
 * callback under run_guarded. The destructor clears the handler's descriptor, writes a zero byte
 * to stop the watcher, joins it and closes both ends. If the pipe cannot be made, no watcher
 * starts and no handler is installed.
 */
#include "app/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/log.h"
#include "core/panic.h"

namespace qv::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Zero is never a signal number, so it can serve as the watcher's stop byte.
constexpr unsigned char kStopWatcher = 0;

std::atomic<int> signal_pipe{-1};
std::atomic<int> signals_seen{0};

static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe only: the pipe write, or _exit when a quit is already
// under way (the user insists).
extern "C" void on_termination_signal(int sig) {
  int saved = errno;
  // The first call sees 0 and goes on to the pipe; any later one exits at once with 128 plus the
  // signal number, e.g. 130 for SIGINT (2).
  if (signals_seen.fetch_add(1) > 0) ::_exit(128 + sig);
  int fd = signal_pipe.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> on_first)
    : on_first_(std::move(on_first)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::warn("app_lib", "termination signals keep their default action: no pipe ({})", errno);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // The watcher blocks on its end; only the handler's end stays non-blocking.
  ::fcntl(read_fd_, F_SETFL, 0);
  // Published before the handlers are installed, so a signal arriving right after sigaction
  // already finds the pipe.
  signal_pipe.store(write_fd_);
  watcher_ = std::thread([this] { watch(); });
  struct sigaction action = {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  if (!watcher_.joinable()) return;
  // Cleared first so a handler that runs from now on writes nothing into a pipe about to close.
  signal_pipe.store(-1);
  unsigned char stop = kStopWatcher;
  (void)!::write(write_fd_, &stop, 1);
  watcher_.join();
  ::close(read_fd_);
  ::close(write_fd_);
}

void TerminationSignals::watch() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or an error other than EINTR, ends the watcher just as the stop byte does.
    if (n <= 0 || byte == kStopWatcher) return;
    log::info("app_lib", "{} received: quitting", signal_name(byte));
    (void)run_guarded([&] { on_first_(byte); });
  }
}

}  // namespace qv::app
