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

class RegularFile {
 public:
  // Opens `path` and checks that it is a regular file ("not a regular file"
  // otherwise); other failures give the system's text.
  static Result<std::shared_ptr<const RegularFile>> open(const std::string& path);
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
  int fd_;
  std::uint64_t size_;
};

}  // namespace qv
