/*
 * Unpacks and activates an update package under a root laid out as versions/<version>/ with a
 * current link. install_package unpacks into a hidden .partial- folder through unpack_package,
 * flushes it, renames it to versions/<version>, and switches current by renaming a freshly made
 * link over it. InstallLock serializes installers with flock on .install.lock.
 * create_staged_download makes the exclusive download file in .staging. remove_leftovers then
 * prunes staging files, stray link temporaries and old versions. download_and_install in the
 * updater takes the lock before staging, installing and cleanup.
 */
#include "updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/uuid.h"
#include "updates/semver.h"

namespace qv::updates {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so callers restore a saved errno first when another call
// came in between (see fsync_dir).
Error os_error(const std::string& what) {
  return Err(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Builds a 12-character name part from the UUID text: characters 0 to 7, then 9 to 12, skipping
// the character at index 8.
std::string random_suffix() {
  std::string id = uuid_v4();
  return id.substr(0, 8) + id.substr(9, 4);
}

// A name inside the package: relative, without "..", and without anything
// but plain components ("./" prefixes are allowed).
std::optional<std::string> safe_entry_name(const char* raw) {
  // Null, empty and absolute names are refused before the path is split into parts.
  if (raw == nullptr || raw[0] == '\0' || raw[0] == '/') return std::nullopt;
  fs::path p(raw);
  std::string out;
  for (const auto& part : p) {
    std::string s = part.string();
    // Empty parts come from trailing slashes and "." parts are dropped, so "./bin/x" becomes
    // "bin/x".
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += s;
  }
  // A name made only of "." parts, such as "./", stands for the destination folder itself.
  if (out.empty()) return std::string(".");
  return out;
}

// Flushing the folder makes a rename or link change inside it durable.
Result<void> fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open " + dir);
  int rc = ::fsync(fd);
  // close may overwrite errno, so fsync's error is saved and restored for os_error.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    errno = err;
    return os_error("cannot flush " + dir);
  }
  return Ok();
}

// Reads the archive in 1 MiB blocks and writes entries relative to the working folder, which
// unpack_package has set to the destination.
Result<void> unpack_here(const std::string& package) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return Err("cannot create an archive reader");
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  // PERM applies the modes set below; the SECURE flags make libarchive itself refuse link
  // traversal, ".." and absolute paths as a second guard behind safe_entry_name.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  if (archive_read_open_filename(in.get(), package.c_str(), 1 << 20) != ARCHIVE_OK) {
    return Err(fmt::format("cannot read the package: {}", archive_error_string(in.get())));
  }
  bool has_program = false;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return Err(fmt::format("cannot read the package: {}", archive_error_string(in.get())));
    }
    const char* raw = archive_entry_pathname(entry);
    auto name = safe_entry_name(raw);
    if (!name) return Err(fmt::format("the package holds an unsafe name: {}", raw ? raw : ""));
    mode_t type = archive_entry_filetype(entry);
    // Symlinks, devices, fifos and hard links are all refused, so the tree holds only regular
    // files and folders.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
      return Err(fmt::format("the package holds an entry that is not a file or folder: {}", *name));
    }
    // Only a regular file counts; a folder of that name does not satisfy the requirement checked
    // at the end.
    if (type == AE_IFREG && *name == kRequiredProgram) has_program = true;
    // Any execute bit in the package gives 0755 and none gives 0644, so special bits from the
    // package never reach the disk.
    bool executable = type == AE_IFDIR || (archive_entry_perm(entry) & 0111) != 0;
    archive_entry_set_perm(entry, executable ? 0755 : 0644);
    // The normalized name is written back so libarchive extracts exactly the name that was
    // checked.
    archive_entry_set_pathname(entry, name->c_str());
    // Ownership becomes the running user's instead of what the tar recorded.
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return Err(fmt::format("cannot unpack {}: {}", *name, archive_error_string(out.get())));
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // The offset of each block lets libarchive place data at its position, which keeps sparse
        // files intact.
        int r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
          return Err(fmt::format("cannot read the package: {}", archive_error_string(in.get())));
        }
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          return Err(fmt::format("cannot unpack {}: {}", *name, archive_error_string(out.get())));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Err(fmt::format("cannot unpack {}: {}", *name, archive_error_string(out.get())));
    }
  }
  // Closing applies deferred folder metadata such as permissions, so an error here also fails the
  // unpack.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Err(fmt::format("cannot unpack: {}", archive_error_string(out.get())));
  }
  // Checked only after every entry was written; on failure the caller removes the partial folder.
  if (!has_program) return Err(fmt::format("the package holds no {}", kRequiredProgram));
  return Ok();
}

}  // namespace

// Unpacks into `dest` with relative names, so the secure extraction flags
// (no absolute paths, no "..", no links followed) hold for every entry. The
// unpacking thread gets a working folder of its own (unshare(CLONE_FS)), so
// the rest of the process keeps its own.
Result<void> unpack_package(const std::string& package, const std::string& dest) {
  Result<void> result = Err("unpacking did not run");
  std::error_code ec;
  // Resolved before the worker's chdir, since a relative package path would otherwise be looked up
  // inside dest.
  const std::string source = fs::absolute(package, ec).string();
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0) {
      result = os_error("cannot unpack");
      return;
    }
    if (::chdir(dest.c_str()) != 0) {
      result = os_error("cannot enter " + dest);
      return;
    }
    result = unpack_here(source);
  });
  // Joined before returning because the lambda captures result, dest and source by reference.
  worker.join();
  return result;
}

// Walks up from the resolved executable: /opt/app/versions/1.2.0/bin/x has parent bin and
// grandparent 1.2.0, whose parent is versions, giving root /opt/app.
Result<std::string> installation_root_of_self() {
  const Error refused = Err("this installation cannot update itself");
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return refused;
  fs::path version_dir = exe.parent_path().parent_path();
  fs::path versions = version_dir.parent_path();
  fs::path root = versions.parent_path();
  if (exe.parent_path().filename() != "bin" || versions.filename() != "versions") return refused;
  struct stat st {};
  // lstat reports the entry itself, so a current link counts as present even when its target is
  // missing.
  if (::lstat((root / "current").c_str(), &st) != 0) return refused;
  return root.string();
}

Result<InstallLock> InstallLock::acquire(const std::string& root) {
  std::string path = root + "/.install.lock";
  // O_NOFOLLOW refuses a symlink planted at the lock path; the file is created with mode 0600 if
  // absent.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("cannot open " + path);
  // LOCK_NB makes a second installer fail at once instead of waiting for the first.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Err("another update is being installed");
    errno = err;
    return os_error("cannot lock " + path);
  }
  // The descriptor, and with it the lock, passes to the object; the move constructor hands it on
  // and the destructor's close releases it.
  return InstallLock(fd);
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StagedFile> create_staged_download(const std::string& root) {
  std::string dir = root + "/.staging";
  // An existing entry is accepted here; the lstat below then checks what it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error("cannot create " + dir);
  struct stat st {};
  // lstat refuses a symlink standing in for the folder, and the owner check refuses a folder made
  // by another user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Err(fmt::format("{} is not a private folder", dir));
  }
  std::string path = dir + "/package-" + random_suffix() + ".tar.gz";
  // O_EXCL with the random name guarantees a new file, never an existing file or a link target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("cannot create " + path);
  return StagedFile{path, fd};
}

Result<void> install_package(const std::string& root, const std::string& package,
                             const std::string& version) {
  // The version becomes a path component; a valid semantic version holds only digits, letters,
  // dots, '-' and '+', so it can contain no '/' and cannot be "..".
  if (!parse_semver(version)) return Err(fmt::format("'{}' is not a version", version));
  std::string versions = root + "/versions";
  if (::mkdir(versions.c_str(), 0755) != 0 && errno != EEXIST) {
    return os_error("cannot create " + versions);
  }
  std::string partial = versions + "/.partial-" + random_suffix();
  // No EEXIST tolerance here, so two attempts never share one partial folder.
  if (::mkdir(partial.c_str(), 0755) != 0) return os_error("cannot create " + partial);
  // Used only for failures up to the rename into place, while the partial folder still exists
  // under its temporary name.
  auto fail = [&](Error e) -> Result<void> {
    std::error_code ec;
    fs::remove_all(partial, ec);
    return e;
  };
  if (auto r = unpack_package(package, partial); !r) return fail(std::move(r).take_error());
  {
    int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("cannot open " + partial));
    // syncfs flushes the whole filesystem holding the partial tree, covering every unpacked file
    // with one call before the tree appears as a version.
    int rc = ::syncfs(fd);
    ::close(fd);
    if (rc != 0) return fail(os_error("cannot flush " + partial));
  }
  std::string target = versions + "/" + version;
  std::error_code ec;
  // A folder of that version that is not current is a leftover of an
  // earlier attempt; the current one is never touched.
  fs::path current_target = fs::read_symlink(root + "/current", ec);
  // current_target is compared with the relative text "versions/<version>" this function writes;
  // reinstalling the running version leaves its folder alone, so the rename below then fails
  // instead of replacing it.
  if (fs::exists(fs::symlink_status(target, ec)) &&
      current_target != fs::path("versions") / version) {
    fs::remove_all(target, ec);
  }
  // Renaming onto a missing name moves the unpacked tree into place in one step.
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return fail(os_error("cannot move the new version into place"));
  }
  std::string link = root + "/.current-" + random_suffix();
  // The link text is relative, so current keeps working if the root folder is moved.
  if (::symlink(("versions/" + version).c_str(), link.c_str()) != 0) {
    return os_error("cannot create " + link);
  }
  // rename replaces current atomically: a reader sees either the old link or the new one, never
  // neither.
  if (::rename(link.c_str(), (root + "/current").c_str()) != 0) {
    auto e = os_error("cannot switch the current version");
    ::unlink(link.c_str());
    return e;
  }
  // Flushing the root makes the switched link durable.
  return fsync_dir(root);
}

// All errors are ignored here; each removal is attempted and the function returns nothing.
void remove_leftovers(const std::string& root, const std::string& keep_a,
                      const std::optional<std::string>& keep_b) {
  std::error_code ec;
  fs::remove_all(root + "/.staging", ec);
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // rfind at position 0 is a prefix test; it catches link temporaries left by an interrupted
    // switch.
    if (it->path().filename().string().rfind(".current-", 0) == 0) fs::remove(it->path(), ec);
  }
  ec.clear();
  // Paths are collected first so folders are not removed while the iterator is walking them.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(root + "/versions", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Everything else in versions, including .partial- folders, is removed.
    if (name == keep_a || (keep_b && name == *keep_b)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove_all(p, ec);
}

}  // namespace qv::updates
