/*
 * Writes a file's whole contents through a descriptor opened without following a symbolic link and
 * checked to be a regular file, forcing owner-only mode and emptying it before writing.
 */
#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/regular_file.h"

namespace qv {

namespace {

Error os_error(int err) {
  return Err(std::strerror(err));
}

}  // namespace

Result<void> replace_private_file(const std::string& path, std::string_view bytes) {
  auto opened = open_regular_fd(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return Err(opened.message());
  int fd = opened.fd;
  // Every error after the open goes through here so the descriptor is closed.
  auto fail = [fd](Error e) {
    ::close(fd);
    return e;
  };
  // The 0600 given to open applies only when the file is created; an existing file keeps its mode
  // unless it is changed here.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return fail(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // A close failure is reported too, since it can be the first sign of a failed write.
  if (::close(fd) != 0) return os_error(errno);
  return Ok();
}

}  // namespace qv
