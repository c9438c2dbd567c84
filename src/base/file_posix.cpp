/*
 * The POSIX half of the durable file operations: locked line files, lock files, stamps and
 * whole-file replacement. Opening a line file takes a flock through WaitForLock and then checks
 * that the path still names the locked file, reopening it if not; AppendLine relies on that
 * exclusive lock to know where the file ends and to cut it back after a failure. Replacements go
 * the other way, building a temporary file beside the target and renaming it over. In both, data
 * is flushed before success is reported, and system errors become Error values through SysError.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/lock_wait.h"

namespace base {
namespace {

// Takes the error code as an argument so that a caller can save errno before a cleanup call
// changes it. ENOENT adds ErrNotExist, which is how callers tell a missing file from other
// failures.
Error SysError(const std::string& op, const std::string& path, int err) {
  Error e = Error::Format("{} {}: {}", op, path, std::strerror(err));
  return err == ENOENT ? e.With(ErrNotExist) : e;
}

// A bare name such as "a.txt" has an empty parent, which open would refuse, so it becomes ".".
std::string Folder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// A write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the other 6.
// Test faults do not apply here; they are asked for in writeOnce, which AppendLine uses.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close, which may set errno itself.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("sync", dir, err));
  return {};
}

Expected<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    // Zero bytes is the end of the file. The size is not asked beforehand, so a file that grows
    // during the read is still read to its end.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Failf("mkdir {}: {}", path, ec.message());
  return {};
}

// Owns the descriptor, and with it the lock. Early returns in the open functions rely on this
// destructor to close the file.
struct LockedLineFile::Handle {
  int fd = -1;
  bool writable = false;
  ~Handle() {
    if (fd >= 0) ::close(fd);  // closing the file releases its lock
  }
};

LockedLineFile::LockedLineFile(std::string path, std::unique_ptr<Handle> h)
    : path_(std::move(path)), h_(std::move(h)) {}
LockedLineFile::LockedLineFile(LockedLineFile&&) noexcept = default;
LockedLineFile& LockedLineFile::operator=(LockedLineFile&&) noexcept = default;
LockedLineFile::~LockedLineFile() = default;

namespace {

// Takes fd's flock lock within the bound.
Status lockFd(int fd, int how, const std::string& path) {
  return WaitForLock(path, [&]() -> Expected<LockTry> {
    // LOCK_NB makes flock return at once, leaving the pauses and the time bound to WaitForLock. A
    // signal (EINTR) just repeats the call, without counting as a busy lock.
    while (::flock(fd, how | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return LockTry::Busy;
      if (errno != EINTR) return Fail(SysError("lock", path, errno));
    }
    return LockTry::Taken;
  });
}

// Whether fd is the file at path now: not replaced by a rename nor removed
// since it was opened.
Expected<bool> stillInPlace(int fd, const std::string& path) {
  struct stat held {
  }, now{};
  if (::fstat(fd, &held) != 0) return Fail(SysError("stat", path, errno));
  if (::stat(path.c_str(), &now) != 0) {
    // A removed file is an answer, not a failure: false makes openLocked open the path again.
    if (errno == ENOENT) return false;
    return Fail(SysError("stat", path, errno));
  }
  // Inode numbers are unique only within one device, so both must match. The open descriptor keeps
  // the held inode from being reused for a new file meanwhile.
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// One round of open and lock, without the check that the file is still in place. The create flag
// also picks the mode: read, append and an exclusive lock, or read-only and a shared lock.
Expected<std::unique_ptr<LockedLineFile::Handle>> openLockedOnce(const std::string& path, bool create) {
  auto h = std::make_unique<LockedLineFile::Handle>();
  bool created = false;
  if (create) {
    std::string dir = Folder(path);
    if (auto st = MakeDirs(dir); !st) return Fail(st.error());
    // O_EXCL tells whether this call made the file, which a plain O_CREAT would not. Only a new
    // file needs its folder flushed; an existing one is opened by the second call.
    h->fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = h->fd >= 0;
    if (!created && errno == EEXIST) h->fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    h->writable = true;
    if (h->fd >= 0 && created) {
      if (auto st = SyncFolder(dir); !st) return Fail(st.error());
    }
  } else {
    h->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (h->fd < 0) return Fail(SysError("open", path, errno));
  if (auto st = lockFd(h->fd, create ? LOCK_EX : LOCK_SH, path); !st) return Fail(st.error());
  return h;
}

Expected<std::unique_ptr<LockedLineFile::Handle>> openLocked(const std::string& path, bool create) {
  // The lock was taken on the file that was at the path when it was opened;
  // should another program have replaced or removed it meanwhile (while
  // holding its lock), that file is nobody's any more: open the path again.
  for (int attempt = 0;; ++attempt) {
    // The handle lives for one round, so a stale file is closed and its lock released before the
    // next open. On a removed file, the next round creates a new one when create is set and
    // otherwise fails with ErrNotExist.
    auto h = openLockedOnce(path, create);
    if (!h) return h;
    auto same = stillInPlace((*h)->fd, path);
    if (!same) return Fail(same.error());
    if (*same) return h;
    // Ends the loop after 101 rounds, since attempt counts from 0.
    if (attempt == 100) return Failf("open {}: replaced again and again while waiting for its lock", path);
  }
}

}  // namespace

Expected<LockedLineFile> LockedLineFile::Open(const std::string& path) {
  auto h = openLocked(path, true);
  if (!h) return Fail(h.error());
  return LockedLineFile(path, std::move(*h));
}

Expected<LockedLineFile> LockedLineFile::OpenExisting(const std::string& path) {
  auto h = openLocked(path, false);
  if (!h) return Fail(h.error());
  return LockedLineFile(path, std::move(*h));
}

Expected<std::string> LockedLineFile::ReadFrom(std::uint64_t offset) {
  std::string out;
  char buf[65536];
  for (;;) {
    // pread takes its own position and leaves the descriptor's alone. From offset 100, a first
    // full buffer of 65536 bytes puts the next read at 65636; an offset at or past the end gets 0
    // bytes at once, hence "".
    ssize_t n = ::pread(h_->fd, buf, sizeof buf, static_cast<off_t>(offset + out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path_, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Expected<LockedLineFile::Identity> LockedLineFile::Id() {
  struct stat sb {};
  if (::fstat(h_->fd, &sb) != 0) return Fail(SysError("stat", path_, errno));
  return Identity{static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino)};
}

Expected<std::uint64_t> LockedLineFile::Size() {
  struct stat sb {};
  if (::fstat(h_->fd, &sb) != 0) return Fail(SysError("stat", path_, errno));
  return static_cast<std::uint64_t>(sb.st_size);
}

namespace {

// One write call, or the fault a test put in its place.
ssize_t writeOnce(int fd, std::string_view data) {
  // A short fault really writes its first bytes, so the caller has a torn line to finish or cut
  // off. The other two set errno and return -1 just as a failed write would, and take the same
  // path in AppendLine.
  if (auto f = NextWriteFault(data.size())) {
    switch (f->kind) {
      case WriteFault::Kind::Short:
        return ::write(fd, data.data(), f->bytes);
      case WriteFault::Kind::NoSpace:
        errno = ENOSPC;
        return -1;
      case WriteFault::Kind::IO:
        errno = EIO;
        return -1;
    }
  }
  return ::write(fd, data.data(), data.size());
}

}  // namespace

// Builds the whole text first, then writes, flushes and, on failure, cuts the file back.
Status LockedLineFile::AppendLine(std::string_view line) {
  if (!h_->writable) return Failf("append {}: opened for reading only", path_);
  auto got = Size();
  if (!got) return Fail(got.error());
  // Read under the exclusive lock, so other holders of the lock cannot move the end. It is both
  // where the new data starts and the length to restore.
  const off_t size = static_cast<off_t>(*got);
  std::string data;
  // Room for the two line breaks that may be added, one before and one after the line.
  data.reserve(line.size() + 2);
  // A last line without its line break was torn by a crash: this line must
  // not join it.
  if (size > 0) {
    char last = 0;
    ssize_t n;
    do n = ::pread(h_->fd, &last, 1, size - 1);
    while (n < 0 && errno == EINTR);
    // Reading 0 bytes sets no errno, so EIO stands in for it.
    if (n != 1) return Fail(SysError("read", path_, n < 0 ? errno : EIO));
    // For a file ending in "abc" without a break, appending "x" writes "\nx\n", and the torn "abc"
    // stays a line by itself.
    if (last != '\n') data += '\n';
  }
  data.append(line);
  data += '\n';

  Status st;
  std::string_view rest = data;
  while (st && !rest.empty()) {
    ssize_t n = writeOnce(h_->fd, rest);
    // An interrupted call wrote nothing, so the same rest is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = Fail(SysError("write", path_, errno));
    // A write that takes nothing would never end the line.
    else if (n == 0)
      st = Fail(SysError("write", path_, EIO));
    else
      rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The line counts as appended only once it is flushed; a failed flush is undone like a failed
  // write.
  if (st && ::fsync(h_->fd) != 0) st = Fail(SysError("sync", path_, errno));
  if (st) return st;
  // Nothing of a failed append stays: cut the file back to where it ended.
  if (::ftruncate(h_->fd, size) != 0 || ::fsync(h_->fd) != 0) {
    // Rewrite keeps the kinds of the first error while the text names both failures.
    return Fail(
        st.error().Rewrite(fmt::format("{}; cutting it back failed too: {}", st.error(), std::strerror(errno))));
  }
  // The append still failed, even though the file is back to its old length.
  return st;
}

struct FileLock::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);  // closing the file releases its lock
  }
};

FileLock::FileLock(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

namespace {

// Opens or creates the lock file without locking it. Unlike a line file it gets no check that it
// is still in place, which holds only as long as nobody replaces or removes it.
Expected<std::unique_ptr<FileLock::Handle>> openLockFile(const std::string& path) {
  if (auto st = MakeDirs(Folder(path)); !st) return Fail(st.error());
  auto h = std::make_unique<FileLock::Handle>();
  h->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (h->fd < 0) return Fail(SysError("open", path, errno));
  return h;
}

}  // namespace

// The handle moves into the FileLock only once the lock is held; on failure it closes the file on
// return.
Expected<FileLock> FileLock::Acquire(const std::string& path, Mode mode) {
  auto h = openLockFile(path);
  if (!h) return Fail(h.error());
  if (auto st = lockFd((*h)->fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH, path); !st) return Fail(st.error());
  return FileLock(std::move(*h));
}

Expected<FileLock> FileLock::TryAcquire(const std::string& path) {
  auto h = openLockFile(path);
  if (!h) return Fail(h.error());
  // Does not go through WaitForLock: a held lock ends the attempt at once, and only an interrupted
  // call is repeated.
  while (::flock((*h)->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(ErrLockBusy, path);
    if (errno != EINTR) return Fail(SysError("lock", path, errno));
  }
  return FileLock(std::move(*h));
}

Expected<FileStamp> StampFile(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return Fail(SysError("stat", path, errno));
  FileStamp s;
  s.file = static_cast<std::uint64_t>(sb.st_ino);
  s.device = static_cast<std::uint64_t>(sb.st_dev);
  s.size = static_cast<std::uint64_t>(sb.st_size);
  // Seconds and nanoseconds joined into one count: 2 s and 5 ns give 2000000005.
  s.written = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
  return s;
}

namespace {

// mode < 0: the replaced file's permissions, or mkstemp's owner-only ones.
Status writeFileAtomic(const std::string& path, std::string_view content, int mode) {
  std::string dir = Folder(path);
  // The temporary file sits in the target's folder because rename cannot cross file systems. For
  // "data.txt" the name starts with "data.txt.tmp-", the prefix RemoveRewriteLeftovers looks for.
  std::string tmpl =
      (std::filesystem::path(dir) / (std::filesystem::path(path).filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp replaces the X's in place, so from here on tmpl is the file's real path.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(SysError("create temporary file in", dir, errno));
  Status st = WriteAll(fd, content, tmpl);
  // Must come before the rename; otherwise a crash could leave the new name on content that never
  // reached the disk.
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", tmpl, errno));
  // Closes in every case, but reports a close error only when nothing failed earlier.
  if (::close(fd) != 0 && st) st = Fail(SysError("close", tmpl, errno));
  // Keep the file's permissions when it exists already, unless told otherwise.
  struct stat old {};
  if (st && mode >= 0 && ::chmod(tmpl.c_str(), static_cast<mode_t>(mode)) != 0)
    st = Fail(SysError("chmod", tmpl, errno));
  // When no file exists at path, stat fails and the mode set by mkstemp stays.
  if (st && mode < 0 && ::stat(path.c_str(), &old) == 0) ::chmod(tmpl.c_str(), old.st_mode & 07777);
  if (st && ::rename(tmpl.c_str(), path.c_str()) != 0) st = Fail(SysError("rename", tmpl, errno));
  if (!st) {
    ::unlink(tmpl.c_str());
    return st;
  }
  // The new content is already in place here, so an error means that the rename may not survive a
  // crash, not that the old content is back.
  return SyncFolder(dir);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content) { return writeFileAtomic(path, content, -1); }

Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  // The mask keeps the value non-negative, so no mode can be mistaken for the -1 that means "keep
  // the old permissions".
  return writeFileAtomic(path, content, static_cast<int>(mode & 07777));
}

Status WriteNewFileSync(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Returns before any cleanup, so a file that already existed is left alone. ErrNotCreated
  // becomes the outermost kind; with a missing folder the error is also ErrNotExist.
  if (fd < 0) return Fail(SysError("create", path, errno).With(ErrNotCreated));
  // The mode above is filtered by the umask; owner-only is the floor, so
  // set it outright.
  Status st;
  if (::fchmod(fd, 0600) != 0) st = Fail(SysError("chmod", path, errno));
  if (st) st = WriteAll(fd, content, path);
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", path, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  // Reached only after this call created the file, so it removes nothing of anyone else's.
  if (!st) ::unlink(path.c_str());
  return st;
}

// Does not flush the folder; a caller that needs the new name to survive a crash follows with
// SyncFolder.
Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from, errno));
  return {};
}

}  // namespace base
