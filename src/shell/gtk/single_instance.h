// One running instance per user: a lock file and a Unix socket in a private
// runtime folder. The first launch holds the lock and listens; a later one
// hands over its command line and working folder, and ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qv::shell {

// $XDG_RUNTIME_DIR when set, else a private (0700) folder "quillovox-<uid>"
// in the temporary folder, created when missing and refused when another
// user owns it or others can enter it.
Result<std::string> single_instance_folder();

class SingleInstance {
 public:
  // The guard of the first instance, or null when a running instance took
  // over this launch.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening socket, to watch for readability.
  int fd() const { return listen_fd_; }
  // Takes one waiting launch: its message ({"args", "cwd"}), or none when
  // the peer sent nothing usable.
  std::optional<json> accept_launch();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::string socket_path);
  int lock_fd_;
  int listen_fd_;
  std::string socket_path_;
};

}  // namespace qv::shell
