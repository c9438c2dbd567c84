// Durable files: appended lines that survive a crash, and whole-file
// rewrites that leave either the old or the new content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace base {

// Reads the whole file. A missing file is an error of kind ErrNotExist.
Expected<std::string> ReadFile(const std::string& path);

// Appends line plus a line break and flushes it to stable storage, holding
// the file's lock (LockedLineFile) meanwhile. Creating the file also flushes
// its folder. The folder is created when missing. A failed append leaves the
// file as it was: what part of the line reached the file is cut off again.
// When the file does not end in a line break (a line torn by a crash), the
// new line starts on a line of its own.
Status AppendLineSync(const std::string& path, std::string_view line);

// A wait for a lock that another holder keeps past the bound (a program hung
// with the file locked, say).
inline const ErrorKind ErrLockBusy{"file: held by another program"};

// Every wait for a lock (LockedLineFile, FileLock) is bounded: 10 seconds
// unless a test sets otherwise. A wait that lasts longer than a moment is
// logged once, naming the file, and one that reaches the bound fails with
// ErrLockBusy: a held file is never skipped in silence.
Duration LockWaitBound();
// Sets the bound for the whole process while it lives (one at a time).
class ScopedLockWaitBound {
 public:
  explicit ScopedLockWaitBound(Duration bound);
  ~ScopedLockWaitBound();
  ScopedLockWaitBound(const ScopedLockWaitBound&) = delete;
  ScopedLockWaitBound& operator=(const ScopedLockWaitBound&) = delete;
};

// A file of lines held open under its lock for as long as this object
// lives: the exclusive lock when opened to append (Open), a shared one when
// opened to read (OpenExisting). Other holders, in this process or another,
// wait until it ends; AppendLineSync takes the exclusive lock. The lock is
// advisory: plain reads (ReadFile) are never kept out. Once locked, the
// file held is checked to be the one at the path still: a file replaced or
// removed while this waited for its lock is let go and the path opened
// again, so nothing is ever appended to a file no longer in place.
class LockedLineFile {
 public:
  // Creates the folder and the file when missing, opens the file for
  // reading and appending, and waits for its lock.
  static Expected<LockedLineFile> Open(const std::string& path);
  // Opens an existing file for reading only and waits for a shared lock
  // (other readers may hold it too; holders of the exclusive lock wait, and
  // are waited for); a missing file is an error of kind ErrNotExist. Nothing
  // is created.
  static Expected<LockedLineFile> OpenExisting(const std::string& path);

  LockedLineFile(LockedLineFile&&) noexcept;
  LockedLineFile& operator=(LockedLineFile&&) noexcept;
  ~LockedLineFile();  // releases the lock and closes the file

  // The file's bytes from offset on; "" when offset is at or past its end.
  Expected<std::string> ReadFrom(std::uint64_t offset);
  Expected<std::uint64_t> Size();
  // Appends as AppendLineSync does. Fails on a file opened by OpenExisting.
  Status AppendLine(std::string_view line);
  // Which file is held: the same for every open of one file, another for a
  // file that replaced it at the path (device and inode; on Windows the
  // volume and the file index).
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const Identity&) const = default;
  };
  Expected<Identity> Id();
  const std::string& Path() const { return path_; }

  struct Handle;  // the platform's open file

 private:
  LockedLineFile(std::string path, std::unique_ptr<Handle> h);
  std::string path_;
  std::unique_ptr<Handle> h_;
};

// A lock between processes (and between threads of one), on a lock file of
// its own beside the data it guards, for as long as this object lives. The
// lock file is created when missing and never replaced or removed, so the
// lock stays put while the data file is replaced as a whole (a lock on that
// file itself would go with the replaced copy).
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Creates the folder and the lock file when missing and waits for the
  // lock, within LockWaitBound.
  static Expected<FileLock> Acquire(const std::string& path, Mode mode);
  // Takes the exclusive lock only when nobody holds it now; ErrLockBusy
  // otherwise.
  static Expected<FileLock> TryAcquire(const std::string& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();  // releases the lock

  struct Handle;  // the platform's open lock file

 private:
  explicit FileLock(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// What tells one state of a file from another without reading it: which
// file is at the path (its device and inode; on Windows its creation time),
// its size and its last write. Appends change the size; a whole-file
// replacement changes the file.
struct FileStamp {
  std::uint64_t file = 0;
  std::uint64_t device = 0;
  std::uint64_t size = 0;
  std::int64_t written = 0;  // in the platform's units
  bool operator==(const FileStamp&) const = default;
};
// The file's stamp; a missing file is an error of kind ErrNotExist.
Expected<FileStamp> StampFile(const std::string& path);

// The seam under the write calls of appended lines, for tests that must see
// what a full or failing disk does to an append. Before each write call the
// hook is asked with the number of bytes the call is about to write; a fault
// takes the call's place: Short writes only `bytes` of them (fewer than
// asked) and reports that count, NoSpace and IO write nothing and fail with
// the system's error for a full disk or a failing device. No fault lets the
// call through as it is.
struct WriteFault {
  enum class Kind { Short, NoSpace, IO };
  Kind kind = Kind::Short;
  std::size_t bytes = 0;
};
using WriteFaultHook = std::function<std::optional<WriteFault>(std::size_t asked)>;

// Puts a hook in place for every append of the process while it lives
// (one at a time).
class ScopedWriteFaults {
 public:
  explicit ScopedWriteFaults(WriteFaultHook hook);
  ~ScopedWriteFaults();
  ScopedWriteFaults(const ScopedWriteFaults&) = delete;
  ScopedWriteFaults& operator=(const ScopedWriteFaults&) = delete;
};

// The fault, if any, for the next write call of an append (the platform
// halves ask it).
std::optional<WriteFault> NextWriteFault(std::size_t asked);

// Replaces the file's content: a temporary file in the same folder, flushed,
// renamed over the file, then the folder flushed. The new file has the
// replaced one's permissions (on Windows its access list, when it had one of
// its own rather than its folder's).
Status WriteFileAtomic(const std::string& path, std::string_view content);
// The same with the given permission bits (0600: owner only) whatever the
// replaced file had. On Windows a mode without group and other bits gives
// the owner-only access list, any other the folder's rules.
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode);

// Removes the temporary files that rewrites of path (WriteFileAtomic) cut
// short by a crash left in its folder, and returns their paths. Call it
// only where no rewrite of path can be under way.
Expected<std::vector<std::string>> RemoveRewriteLeftovers(const std::string& path);

// Creates the folder and its parents.
Status MakeDirs(const std::string& path);

// A file that could not be created at all (WriteNewFileSync).
inline const ErrorKind ErrNotCreated{"file: not created"};

// Creates a new file (failing when one exists) that only its owner may read
// and write, writes content, flushes it to stable storage and closes it. A
// failure to create it carries ErrNotCreated; a later failure removes the
// file again.
Status WriteNewFileSync(const std::string& path, std::string_view content);

// Renames a file, replacing a file of the new name when one exists.
Status RenameFile(const std::string& from, const std::string& to);

// Flushes a folder's entries (a rename in it, a new file) to stable storage.
Status SyncFolder(const std::string& dir);

}  // namespace base
