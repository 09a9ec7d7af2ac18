// A regular file opened once for reading, by descriptor. Opening never
// blocks (a FIFO without a writer or a device is refused at once, not waited
// on), and everything after the open reads the same file, whatever later
// happens to its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

namespace qv {

// The system's text of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Closes a descriptor when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f = -1) : fd(f) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  // Hands the descriptor back (for a close whose result counts).
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A descriptor that names a regular file, or why there is none.
struct RegularOpen {
  int fd = -1;    // the caller's to close
  int error = 0;  // errno of the failed open or fstat
  bool not_regular = false;
  std::uint64_t size = 0;  // when it was opened
  bool ok() const { return fd >= 0; }
  // "not a regular file", or the system's text of `error` ("No such file or
  // directory").
  std::string message() const;
};

// Opens `path` (relative to `dir_fd`; AT_FDCWD for the working folder) with
// `flags` and `mode`, adding O_NONBLOCK, O_CLOEXEC and O_NOCTTY so that a FIFO
// or a device never holds the open up, and keeps the descriptor only when it
// is a regular file. Every file opened at a name someone else may control
// goes through here, for reading and for writing alike.
RegularOpen open_regular_fd(int dir_fd, const std::string& path, int flags, unsigned mode = 0);

class RegularFile {
 public:
  // Opens `path` and checks that it is a regular file ("not a regular file"
  // otherwise); other failures give the system's text.
  static Result<std::shared_ptr<const RegularFile>> open(const std::string& path);
  // The same for `name` in the folder `dir_fd`, never through a link at its
  // last component.
  static Result<std::shared_ptr<const RegularFile>> open_at_no_follow(int dir_fd,
                                                                      const std::string& name);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return fd_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to `n` bytes at `offset` (retrying interrupted reads); the
  // count read, 0 at the end, or -1 with errno set.
  long read_at(std::uint64_t offset, void* buffer, std::size_t n) const;

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  static Result<std::shared_ptr<const RegularFile>> adopt(const RegularOpen& opened);
  int fd_;
  std::uint64_t size_;
};

}  // namespace qv
