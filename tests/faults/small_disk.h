// Small disks for the fault tests: a tmpfs of a few hundred KiB mounted at a
// fresh temporary folder, which a test fills up or turns read-only under
// the code it checks. The test program enters a private mount namespace of
// its own before main (while it has one thread), so nothing it mounts is
// seen outside it; the programs it starts share the namespace. Where the
// system allows no mount namespace, the tests that need one skip, saying why.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::test {

class SmallDisk {
 public:
  // Why no small disk can be mounted here; none when it can.
  static std::optional<std::string> unavailable();
  // Throws when the mount fails.
  explicit SmallDisk(std::size_t kib = 512);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Takes every free block (a filler file at the root).
  void fill();
  // Remounts the disk read-only.
  void make_read_only();

 private:
  std::filesystem::path root_;
};

}  // namespace qv::test

#define QV_REQUIRE_SMALL_DISK()                                                \
  do {                                                                         \
    if (auto why = ::qv::test::SmallDisk::unavailable()) GTEST_SKIP() << *why; \
  } while (false)
