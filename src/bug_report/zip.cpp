/*
 * Writes a ZIP archive through minizip with file functions that act on one descriptor opened by
 * ZipWriter::create, so the archive is a new file created without following a link. Each entry is
 * deflated from a regular file opened without following links and stamped with a caller-given DOS
 * time and Unix mode; add_directory_to_zip walks a folder in sorted order and names entries
 * relative to a root. Calls go create, any number of add_file, then finish; the destructor closes
 * an unfinished archive.
 */
#include "bug_report/zip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/regular_file.h"

namespace qv::bug_report {

namespace fs = std::filesystem;

std::uint32_t dos_time_utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // DOS years count from 1980, so earlier years are clamped to 0; seconds are stored halved, so 59
  // seconds becomes 29 and an odd second rounds down.
  int year = std::max(tm.tm_year + 1900, 1980) - 1980;
  return (static_cast<std::uint32_t>(year) << 25) |
         (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(tm.tm_mday) << 16) |
         (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
         (static_cast<std::uint32_t>(tm.tm_min) << 5) | (static_cast<std::uint32_t>(tm.tm_sec) / 2);
}

// The descriptor behind minizip's file functions; the first failing call's
// errno is kept for the error text.
struct ZipWriter::Io {
  int fd = -1;
  int error = 0;
};

namespace {

using Io = ZipWriter::Io;

voidpf io_open(voidpf opaque, const void*, int) {
  // The path is ignored: the descriptor is already open, and returning the Io as the stream hands
  // it to every other callback.
  return opaque;
}

uLong io_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* io = static_cast<Io*>(stream);
  ssize_t n = ::read(io->fd, buf, size);
  if (n < 0) {
    io->error = errno;
    return 0;
  }
  return static_cast<uLong>(n);
}

uLong io_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* io = static_cast<Io*>(stream);
  const char* p = static_cast<const char*>(buf);
  uLong done = 0;
  while (done < size) {
    ssize_t n = ::write(io->fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write would loop forever, so it is recorded as EIO; the short count returned
      // tells minizip the write failed.
      io->error = n < 0 ? errno : EIO;
      return done;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

ZPOS64_T io_tell(voidpf, voidpf stream) {
  auto* io = static_cast<Io*>(stream);
  off_t at = ::lseek(io->fd, 0, SEEK_CUR);
  if (at < 0) {
    io->error = errno;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at);
}

long io_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* io = static_cast<Io*>(stream);
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  if (::lseek(io->fd, static_cast<off_t>(offset), whence) < 0) {
    io->error = errno;
    return -1;
  }
  return 0;
}

int io_close(voidpf, voidpf stream) {
  auto* io = static_cast<Io*>(stream);
  int rc = ::close(io->fd);
  // fd is set to -1 even when close fails, so the destructor does not close it a second time.
  io->fd = -1;
  if (rc != 0) {
    io->error = errno;
    return -1;
  }
  return 0;
}

int io_error(voidpf, voidpf stream) {
  return static_cast<Io*>(stream)->error;
}

Error writer_error(const Io& io, int code) {
  if (io.error != 0) return Err(std::strerror(io.error));
  return Err(fmt::format("ZIP archive writer error {}", code));
}

// "Version made by": Unix, format 2.0.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;

}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::string& path) {
  // O_EXCL refuses an existing file and O_NOFOLLOW a link, so the archive is always a new file; it
  // is created owner-only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(std::strerror(errno));
  std::unique_ptr<ZipWriter> w(new ZipWriter());
  w->io_ = std::make_unique<Io>();
  w->io_->fd = fd;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = io_open;
  funcs.zread_file = io_read;
  funcs.zwrite_file = io_write;
  funcs.ztell64_file = io_tell;
  funcs.zseek64_file = io_seek;
  funcs.zclose_file = io_close;
  funcs.zerror_file = io_error;
  // opaque reaches io_open, which returns it as the stream, so all callbacks act on this Io.
  funcs.opaque = w->io_.get();
  w->zip_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
  if (w->zip_ == nullptr) {
    if (w->io_->fd >= 0) ::close(w->io_->fd);
    w->io_->fd = -1;
    return writer_error(*w->io_, ZIP_ERRNO);
  }
  return w;
}

ZipWriter::~ZipWriter() {
  // An unfinished archive is closed here; zipClose ends in io_close, which sets fd to -1, so the
  // descriptor is closed at most once.
  if (zip_ != nullptr) zipClose(zip_, nullptr);
  if (io_ && io_->fd >= 0) ::close(io_->fd);
}

Result<void> ZipWriter::add_file(const std::string& entry_name, const std::string& source,
                                 const ZipEntryOptions& options) {
  auto opened = open_regular_fd(AT_FDCWD, source, O_RDONLY | O_NOFOLLOW);
  if (!opened.ok()) return Err(opened.message());
  OwnedFd closer(opened.fd);
  int in = opened.fd;

  zip_fileinfo info{};
  info.dosDate = options.dos_time;
  // The Unix file type and permission bits go in the high 16 bits of the external attributes; for
  // example mode 0644 gives (S_IFREG | 0644) shifted left by 16.
  info.external_fa = (static_cast<uLong>(S_IFREG | (options.mode & 07777))) << 16;
  // Negative window bits make zlib write raw deflate data without a zlib header, which is what ZIP
  // entries hold.
  int rc = zipOpenNewFileInZip4_64(zip_, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, 0);
  if (rc != ZIP_OK) return writer_error(*io_, rc);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      zipCloseFileInZip(zip_);
      return Err(std::strerror(err));
    }
    if (n == 0) break;
    rc = zipWriteInFileInZip(zip_, buf.data(), static_cast<unsigned>(n));
    if (rc != ZIP_OK) return writer_error(*io_, rc);
  }
  rc = zipCloseFileInZip(zip_);
  if (rc != ZIP_OK) return writer_error(*io_, rc);
  return Ok();
}

Result<void> ZipWriter::finish() {
  int rc = zipClose(zip_, nullptr);
  zip_ = nullptr;
  // io_->error is checked too, because a failure of the final close inside zipClose is recorded
  // there.
  if (rc != ZIP_OK || io_->error != 0) return writer_error(*io_, rc);
  return Ok();
}

Result<void> add_directory_to_zip(ZipWriter& zip, const std::string& dir, const std::string& root,
                                  const ZipEntryOptions& options) {
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(ec.message());
    entries.push_back(it->path());
  }
  if (ec) return Err(ec.message());
  // Sorting makes entry order independent of the directory listing order, so equal folders give
  // the same archive layout.
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    struct stat st {};
    // lstat does not follow links: a link to a folder is not descended, and links, FIFOs and other
    // non-regular entries are left out.
    if (::lstat(p.c_str(), &st) != 0) return Err(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = add_directory_to_zip(zip, p.string(), root, options); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      // "\" is an ordinary name character here, never a separator.
      std::string name = p.lexically_relative(root).generic_string();
      if (auto r = zip.add_file(name, p.string(), options); !r) return r;
    }
  }
  return Ok();
}

}  // namespace qv::bug_report
