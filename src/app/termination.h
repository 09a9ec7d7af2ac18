// SIGTERM (sent at every logout), SIGINT and SIGHUP end the program through
// its quit path. The signal handler only writes the signal's number to a
// pipe; a watcher thread reads it and asks the shell to end its loop, so the
// ordinary exit sequence runs. A second signal ends the process at once.
#pragma once

#include <functional>
#include <thread>

namespace qv::app {

class TerminationSignals {
 public:
  // `on_first` runs on the watcher thread at the first signal.
  explicit TerminationSignals(std::function<void(int signal)> on_first);
  // Stops the watcher. The handlers stay: a signal during the exit that
  // follows still ends the process at once.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void watch();

  std::function<void(int)> on_first_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
};

}  // namespace qv::app
