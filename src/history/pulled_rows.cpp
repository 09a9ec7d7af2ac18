/*
 * Keeps the rows of a pull in an unnamed scratch file and reads them back in order. `in_folder`
 * opens the file in the given folder, else in TMPDIR or /tmp, with a 1 MiB buffer. `encode` turns
 * a row into a binary record, `add` appends records, `finish` flushes and rewinds, and `next`
 * reads the records back. The calls must come in that order: `add` for every row, then `finish`
 * once, then `next`. A failed write is kept in `write_errno_` and reported only by `finish`.
 * `count_` counts complete rows written and `read_` the rows read back; reading ends when the two
 * meet.
 */
#include "history/pulled_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qv::history {

namespace {

namespace fs = std::filesystem;

// `encode` writes the variant index of each value as its tag, and `next` reads that tag as one of
// these values. So this order must match the order of SqlValue's alternatives: null, 64-bit
// integer, double, text.
enum Tag : unsigned char { kNull, kInt, kReal, kText };

// 1 << 20 = 1,048,576 bytes.
constexpr std::size_t kBufferBytes = 1 << 20;

// An unnamed file in `folder` that only this process can reach.
int scratch_fd(const std::string& folder) {
  // O_TMPFILE creates a file in the folder that has no name, so no other process can open it by
  // path.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Returns on success and on any error other than the three meaning "no unnamed files here". A
  // missing folder (ENOENT) gives -1, so `in_folder` moves on to the temporary folder.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (fs::path(folder) / ".quillovox-pull-XXXXXX").string();
  // mkostemp replaces XXXXXX with unique characters and creates the file with mode 0600; after the
  // unlink only the descriptor reaches it.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::string temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

void PulledRows::Close::operator()(std::FILE* f) const {
  // fclose also closes the descriptor, which frees the space of the unlinked file.
  std::fclose(f);
}

PulledRows::PulledRows(std::FILE* file) : file_(file) {}

Result<PulledRows> PulledRows::in_folder(const std::string& folder) {
  // An empty folder goes straight to the temporary folder. A failure in the given folder also
  // falls back to it.
  int fd = folder.empty() ? -1 : scratch_fd(folder);
  if (fd < 0) fd = scratch_fd(temp_folder());
  if (fd < 0) return Err(std::string("the pulled list cannot be kept: ") + std::strerror(errno));
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return Err(std::string("the pulled list cannot be kept: ") + std::strerror(e));
  }
  // Rows are many and small: a large buffer spares a system call per few.
  std::setvbuf(file, nullptr, _IOFBF, kBufferBytes);
  return PulledRows(file);
}

// Layout: a u32 value count, then for each value one tag byte and then either 8 bytes (integer or
// double) or a u64 length plus the bytes (text); null has the tag only. For {42, "ab", null} that
// is 4+9+11+1 = 25 bytes. The reserve counts 9 bytes for a null, so it asks for 33.
std::string PulledRows::encode(const std::vector<SqlValue>& row) {
  std::string out;
  auto put = [&](const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
  };
  std::size_t size = sizeof(std::uint32_t);
  for (const SqlValue& v : row) {
    const auto* s = std::get_if<std::string>(&v);
    size += 1 + sizeof(std::uint64_t) + (s != nullptr ? s->size() : 0);
  }
  out.reserve(size);
  auto count = static_cast<std::uint32_t>(row.size());
  put(&count, sizeof count);
  for (const SqlValue& v : row) {
    auto tag = static_cast<unsigned char>(v.index());
    put(&tag, 1);
    if (const auto* i = std::get_if<std::int64_t>(&v)) put(i, sizeof *i);
    if (const auto* d = std::get_if<double>(&v)) put(d, sizeof *d);
    if (const auto* s = std::get_if<std::string>(&v)) {
      std::uint64_t length = s->size();
      put(&length, sizeof length);
      put(s->data(), s->size());
    }
  }
  return out;
}

void PulledRows::add(std::string_view encoded) {
  // After the first failure, later rows are dropped, and `count_` counts only rows whose write
  // completed.
  if (write_errno_ != 0) return;
  // The unlocked call takes no stream lock, so `add` must not run alongside any other use of this
  // stream.
  if (::fwrite_unlocked(encoded.data(), 1, encoded.size(), file_.get()) != encoded.size()) {
    // A short write may leave errno at 0; EIO is reported then.
    write_errno_ = errno != 0 ? errno : EIO;
    return;
  }
  ++count_;
}

Result<void> PulledRows::finish() {
  // The flush writes out the buffered tail, so errors found only now still count as write errors.
  if (write_errno_ == 0 && std::fflush(file_.get()) != 0) write_errno_ = errno;
  if (write_errno_ != 0)
    return Err(std::string("the pulled list cannot be kept: ") + std::strerror(write_errno_));
  std::rewind(file_.get());
  return Ok();
}

Result<bool> PulledRows::next(std::vector<SqlValue>& row) {
  // The end is known from `count_`; the file is not probed for EOF.
  if (read_ == count_) return false;
  std::FILE* f = file_.get();
  bool ok = true;
  // One reader at a time: the stream's own lock is not taken per value.
  auto get = [&](void* data, std::size_t size) {
    // `ok` stays false after the first short read, and every later `get` then reads nothing.
    ok = ok && ::fread_unlocked(data, 1, size, f) == size;
  };
  std::uint32_t count = 0;
  get(&count, sizeof count);
  row.resize(ok ? count : 0);
  for (SqlValue& v : row) {
    unsigned char tag = kNull;
    get(&tag, 1);
    // A failed tag read stops the row; the error is returned below.
    if (!ok) break;
    switch (tag) {
      case kInt: {
        std::int64_t i = 0;
        get(&i, sizeof i);
        v = i;
        break;
      }
      case kReal: {
        double d = 0;
        get(&d, sizeof d);
        v = d;
        break;
      }
      case kText: {
        std::uint64_t size = 0;
        get(&size, sizeof size);
        // The text a row before left in this place is written over: its
        // memory serves again, row after row.
        auto* text = std::get_if<std::string>(&v);
        // `emplace` runs only when the slot held no text, so an existing string keeps its
        // capacity.
        if (text == nullptr) text = &v.emplace<std::string>();
        // The length comes from the file; after a failed read the text is emptied.
        text->resize(ok ? size : 0);
        get(text->data(), text->size());
        break;
      }
      default:
        // Both the null tag and any unknown tag give null.
        v = nullptr;
    }
  }
  // `read_` does not advance on failure, and `row` may be left half filled.
  if (!ok)
    return Err(std::string("the pulled list cannot be read back: ") +
               std::strerror(errno != 0 ? errno : EIO));
  ++read_;
  return true;
}

}  // namespace qv::history
