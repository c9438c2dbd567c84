#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"

namespace base {
namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  Error e = Error::Format("{} {}: {}", op, path, std::strerror(err));
  return err == ENOENT ? e.With(ErrNotExist) : e;
}

std::string Folder(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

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

Status AppendLineSync(const std::string& path, std::string_view line) {
  std::string dir = Folder(path);
  if (auto st = MakeDirs(dir); !st) return st;
  bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string data(line);
  data += '\n';
  Status st = WriteAll(fd, data, path);
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", path, errno));
  ::close(fd);
  if (st && !existed) st = SyncFolder(dir);
  return st;
}

namespace {

// mode < 0: the replaced file's permissions, or mkstemp's owner-only ones.
Status writeFileAtomic(const std::string& path, std::string_view content, int mode) {
  std::string dir = Folder(path);
  std::string tmpl =
      (std::filesystem::path(dir) / (std::filesystem::path(path).filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(SysError("create temporary file in", dir, errno));
  Status st = WriteAll(fd, content, tmpl);
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", tmpl, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", tmpl, errno));
  // Keep the file's permissions when it exists already, unless told otherwise.
  struct stat old {};
  if (st && mode >= 0 && ::chmod(tmpl.c_str(), static_cast<mode_t>(mode)) != 0)
    st = Fail(SysError("chmod", tmpl, errno));
  if (st && mode < 0 && ::stat(path.c_str(), &old) == 0) ::chmod(tmpl.c_str(), old.st_mode & 07777);
  if (st && ::rename(tmpl.c_str(), path.c_str()) != 0) st = Fail(SysError("rename", tmpl, errno));
  if (!st) {
    ::unlink(tmpl.c_str());
    return st;
  }
  return SyncFolder(dir);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content) { return writeFileAtomic(path, content, -1); }

Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  return writeFileAtomic(path, content, static_cast<int>(mode & 07777));
}

Status WriteNewFileSync(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("create", path, errno).With(ErrNotCreated));
  // The mode above is filtered by the umask; owner-only is the floor, so
  // set it outright.
  Status st;
  if (::fchmod(fd, 0600) != 0) st = Fail(SysError("chmod", path, errno));
  if (st) st = WriteAll(fd, content, path);
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", path, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", path, errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from, errno));
  return {};
}

}  // namespace base
