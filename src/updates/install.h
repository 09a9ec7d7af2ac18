// Installing a verified update package: a gzip tar of the installed tree,
// unpacked beside the running version under `<root>/versions/<version>/`
// and made current by replacing the `<root>/current` link in one rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace qv::updates {

inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;
inline constexpr const char* kRequiredProgram = "bin/quillovox";

// The installation root of the running program: `/proc/self/exe` lies at
// `<root>/versions/<v>/bin/<program>` and `<root>/current` exists.
Result<std::string> installation_root_of_self();

// Holds `<root>/.install.lock` (flock) for the life of the object.
class InstallLock {
 public:
  static Result<InstallLock> acquire(const std::string& root);
  InstallLock(InstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A new download file in `<root>/.staging/` (0600, created exclusively);
// returns its path and its open descriptor.
struct StagedFile {
  std::string path;
  int fd = -1;
};
Result<StagedFile> create_staged_download(const std::string& root);

// Unpacks a gzip tar into the existing folder `dest`: regular files (mode
// 0755 when the package marks them executable, else 0644) and folders
// (0755) with relative names only, nothing else; `bin/quillovox` required.
Result<void> unpack_package(const std::string& package, const std::string& dest);

// Unpacks `package` into `<root>/versions/<version>` and points `current`
// at it. Only regular files and folders with relative names are accepted;
// `bin/quillovox` must be among them. Removes what it left half-done.
Result<void> install_package(const std::string& root, const std::string& package,
                             const std::string& version);

// Removes staging leftovers and every version other than `keep_a`/`keep_b`.
void remove_leftovers(const std::string& root, const std::string& keep_a,
                      const std::optional<std::string>& keep_b);

}  // namespace qv::updates
