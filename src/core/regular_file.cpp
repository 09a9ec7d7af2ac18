/*
 * Opens files through open_regular_fd, which adds non-blocking, close-on-exec and
 * no-controlling-terminal flags, checks the opened descriptor with fstat and keeps it only when it
 * names a regular file. RegularFile::open and open_at_no_follow feed that result to adopt, which
 * turns a failure into an error text and a success into a shared RegularFile that closes its
 * descriptor when the last reference goes.
 */
#include "core/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

std::string RegularOpen::message() const {
  return not_regular ? "not a regular file" : std::strerror(error);
}

RegularOpen open_regular_fd(int dir_fd, const std::string& path, int flags, unsigned mode) {
  RegularOpen out;
  int fd = ::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    static_cast<mode_t>(mode));
  if (fd < 0) {
    out.error = errno;
    // A FIFO without a reader or a socket (ENXIO) and a folder opened for
    // writing (EISDIR) are refused for what they are.
    out.not_regular = out.error == ENXIO || out.error == EISDIR;
    return out;
  }
  struct stat st {};
  // fstat on the descriptor, not stat on the name, checks the very file that was opened, whatever
  // the name points to by then.
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out.not_regular = true;
  } else {
    out.fd = fd;
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
  }
  ::close(fd);
  return out;
}

Result<std::shared_ptr<const RegularFile>> RegularFile::adopt(const RegularOpen& opened) {
  if (!opened.ok()) {
    // ENXIO and EISDIR failures keep their errno but read "not a regular file" rather than the
    // system's text.
    return Err(opened.not_regular ? opened.message() : os_error_text(opened.error));
  }
  return std::shared_ptr<const RegularFile>(new RegularFile(opened.fd, opened.size));
}

Result<std::shared_ptr<const RegularFile>> RegularFile::open(const std::string& path) {
  return adopt(open_regular_fd(AT_FDCWD, path, O_RDONLY));
}

Result<std::shared_ptr<const RegularFile>> RegularFile::open_at_no_follow(int dir_fd,
                                                                          const std::string& name) {
  return adopt(open_regular_fd(dir_fd, name, O_RDONLY | O_NOFOLLOW));
}

RegularFile::~RegularFile() {
  ::close(fd_);
}

long RegularFile::read_at(std::uint64_t offset, void* buffer, std::size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    // pread leaves the file offset alone, so readers at different offsets never disturb each
    // other; any other failure returns -1 with errno kept.
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

}  // namespace qv
