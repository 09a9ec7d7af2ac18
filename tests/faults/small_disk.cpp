/*
 * Makes the small tmpfs disks of the fault tests. During static initialisation the process enters
 * a private mount namespace, or, when that is refused, a user namespace that maps its own uid and
 * gid to root; any failure is kept for unavailable() to report. Each SmallDisk mounts a tmpfs of
 * the asked size at a fresh mkdtemp folder, fill() and make_read_only() break it under the code
 * being tested, and the destructor detaches the mount and removes the folder.
 */
#include "faults/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace qv::test {

namespace {

// Opens without O_CREAT, so the file must already exist; a short write counts as a failure.
bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters a private mount namespace: directly when allowed (root), else
// inside a user namespace that maps our own ids.
std::optional<std::string> enter_private_mounts() {
  // Root may unshare its mounts directly; anyone else needs a user namespace first to hold the
  // right to mount.
  if (::unshare(CLONE_NEWNS) != 0) {
    // Read before the user namespace is made, because until the maps are written our ids show as
    // unmapped inside it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("no mount namespace may be made here: ") + std::strerror(errno);
    }
    // setgroups must be denied before an unprivileged process may write gid_map; each map makes
    // our single own id root (0) inside the namespace.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return std::string("the user namespace's id maps cannot be written: ") + std::strerror(errno);
    }
  }
  // Our mounts must never reach the system's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Before main: unshare needs a process with a single thread.
const std::optional<std::string> mount_namespace_failure = enter_private_mounts();

}  // namespace

std::optional<std::string> SmallDisk::unavailable() {
  if (mount_namespace_failure) return "small disks unavailable: " + *mount_namespace_failure;
  return std::nullopt;
}

SmallDisk::SmallDisk(std::size_t kib) {
  if (auto why = unavailable()) throw std::runtime_error(*why);
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern is copied into a writable,
  // NUL-terminated buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-disk-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
  std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
  if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // errno is kept before rmdir can change it, and the empty folder is removed so a failed mount
    // leaves nothing behind.
    std::string why = std::strerror(errno);
    ::rmdir(root_.c_str());
    throw std::runtime_error("mounting a tmpfs failed: " + why);
  }
}

// MNT_DETACH unmounts even while files on the disk are still open.
SmallDisk::~SmallDisk() {
  ::umount2(root_.c_str(), MNT_DETACH);
  ::rmdir(root_.c_str());
}

void SmallDisk::fill() {
  int fd = ::open((root_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the filler");
  std::vector<char> block(4096, 'f');
  // Whole blocks first, then single bytes until nothing fits.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (::write(fd, block.data(), size) > 0) {
    }
  }
  ::close(fd);
}

void SmallDisk::make_read_only() {
  // The first mount's MS_NOSUID and MS_NODEV are repeated, since a remount sets its flags anew.
  if (::mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0) {
    throw std::runtime_error(std::string("remounting read-only failed: ") + std::strerror(errno));
  }
}

}  // namespace qv::test
