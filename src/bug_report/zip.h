// Writing the bundle's ZIP file with minizip over a descriptor we opened
// ourselves: created exclusively, owner-only, never through a link.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "core/result.h"

namespace qv::bug_report {

struct ZipEntryOptions {
  // DOS date and time of every entry (one clock reading, in UTC).
  std::uint32_t dos_time = 0;
  // Unix permission bits stored with the regular-file type.
  std::uint32_t mode = 0644;
};

// The DOS date-time fields of a UTC time (1980 and later).
std::uint32_t dos_time_utc(std::time_t t);

class ZipWriter {
 public:
  // Creates the file (it must not exist yet) and starts the archive.
  static Result<std::unique_ptr<ZipWriter>> create(const std::string& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One Deflate entry at zlib's default level, holding the file's bytes.
  Result<void> add_file(const std::string& entry_name, const std::string& source,
                        const ZipEntryOptions& options);
  // Writes the central directory and closes the file.
  Result<void> finish();

  struct Io;

 private:
  ZipWriter() = default;
  std::unique_ptr<Io> io_;
  void* zip_ = nullptr;
};

// Adds every regular file below `dir` (entries sorted by path, folders
// recursed into without entries of their own, anything else left out), named
// by its path relative to `root`.
Result<void> add_directory_to_zip(ZipWriter& zip, const std::string& dir, const std::string& root,
                                  const ZipEntryOptions& options);

}  // namespace qv::bug_report
