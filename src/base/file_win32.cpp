#include <windows.h>
// sddl.h and aclapi.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>

#include "base/file.h"
#include "base/lock_wait.h"
#include "base/wide_win32.h"

namespace base {
namespace {

Error SysError(const std::string& op, const std::string& path, DWORD err) {
  Error e = Error::Format("{} {}: {}", op, path, WinErrorText(err));
  return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? e.With(ErrNotExist) : e;
}

std::string Folder(const std::string& path) {
  auto parent = std::filesystem::path(Widen(path)).parent_path();
  return parent.empty() ? "." : Narrow(parent.wstring());
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
      return Fail(SysError("write", path, GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

// A security descriptor that lets only the running user (and the system and
// administrators, who can take any file anyway) open the file, with nothing
// inherited from its folder. Null when it cannot be built.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size == 0 ? 1 : size]);
    wchar_t* sid = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &sid);
    }
    CloseHandle(token);
    if (sid == nullptr) return;
    std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      sd = nullptr;
  }
  ~OwnerOnly() {
    if (sd != nullptr) LocalFree(sd);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
};

}  // namespace

Status SyncFolder(const std::string&) {
  // Renames are written through (MOVEFILE_WRITE_THROUGH); Windows has no
  // flush for a folder's entries.
  return {};
}

Status WriteNewFileSync(const std::string& path, std::string_view content) {
  OwnerOnly owner;
  if (owner.sd == nullptr)
    return Fail(Error::Format("create {}: cannot build an owner-only access list", path).With(ErrNotCreated));
  SECURITY_ATTRIBUTES sa{sizeof sa, owner.sd, FALSE};
  std::wstring wide = Widen(path);
  Status st;
  {
    Handle h(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return Fail(SysError("create", path, GetLastError()).With(ErrNotCreated));
    st = WriteAll(h.get(), content, path);
    if (st && !FlushFileBuffers(h.get())) st = Fail(SysError("sync", path, GetLastError()));
  }
  if (!st) DeleteFileW(wide.c_str());
  return st;
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(SysError("rename", from, GetLastError()));
  return {};
}

Expected<std::string> ReadFile(const std::string& path) {
  Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Fail(SysError("open", path, GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(SysError("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Widen(path)), ec);
  if (ec) return Failf("mkdir {}: {}", path, ec.message());
  return {};
}

struct LockedLineFile::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  bool writable = false;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // closing the file releases its lock
  }
};

LockedLineFile::LockedLineFile(std::string path, std::unique_ptr<Handle> h)
    : path_(std::move(path)), h_(std::move(h)) {}
LockedLineFile::LockedLineFile(LockedLineFile&&) noexcept = default;
LockedLineFile& LockedLineFile::operator=(LockedLineFile&&) noexcept = default;
LockedLineFile::~LockedLineFile() = default;

namespace {

// The lock covers one byte far past any real end of file: Windows locks
// keep other handles from reading and writing the bytes they cover, and
// plain readers of the file must not be kept out.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// Takes the lock of h (one byte far past the end, see above) within the
// bound.
Status lockHandle(HANDLE h, bool exclusive, const std::string& path) {
  return WaitForLock(path, [&]() -> Expected<LockTry> {
    OVERLAPPED ov{};
    ov.Offset = kLockOffsetLow;
    ov.OffsetHigh = kLockOffsetHigh;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(h, flags, 0, 1, 0, &ov)) return LockTry::Taken;
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return LockTry::Busy;
    return Fail(SysError("lock", path, err));
  });
}

// Whether h is the file at path now: not replaced by a rename nor removed
// since it was opened.
Expected<bool> stillInPlace(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION held{}, now{};
  if (!GetFileInformationByHandle(h, &held)) return Fail(SysError("stat", path, GetLastError()));
  Handle at(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!at.ok()) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_ACCESS_DENIED) return false;
    return Fail(SysError("open", path, err));
  }
  if (!GetFileInformationByHandle(at.get(), &now)) return Fail(SysError("stat", path, GetLastError()));
  return held.dwVolumeSerialNumber == now.dwVolumeSerialNumber && held.nFileIndexHigh == now.nFileIndexHigh &&
         held.nFileIndexLow == now.nFileIndexLow;
}

Expected<std::unique_ptr<LockedLineFile::Handle>> openLockedOnce(const std::string& path, bool create) {
  auto h = std::make_unique<LockedLineFile::Handle>();
  if (create) {
    if (auto st = MakeDirs(Folder(path)); !st) return Fail(st.error());
  }
  h->writable = create;
  h->h = CreateFileW(Widen(path).c_str(), create ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h->h == INVALID_HANDLE_VALUE) return Fail(SysError("open", path, GetLastError()));
  if (auto st = lockHandle(h->h, create, path); !st) return Fail(st.error());
  return h;
}

Expected<std::unique_ptr<LockedLineFile::Handle>> openLocked(const std::string& path, bool create) {
  // The lock was taken on the file that was at the path when it was opened;
  // should another program have replaced or removed it meanwhile (while
  // holding its lock), that file is nobody's any more: open the path again.
  for (int attempt = 0;; ++attempt) {
    auto h = openLockedOnce(path, create);
    if (!h) return h;
    auto same = stillInPlace((*h)->h, path);
    if (!same) return Fail(same.error());
    if (*same) return h;
    if (attempt == 100) return Failf("open {}: replaced again and again while waiting for its lock", path);
  }
}

// One write call at offset, or the fault a test put in its place.
BOOL writeOnce(HANDLE h, std::string_view data, std::uint64_t offset, DWORD& n) {
  DWORD ask = static_cast<DWORD>(data.size());
  if (auto f = NextWriteFault(data.size())) {
    switch (f->kind) {
      case WriteFault::Kind::Short:
        ask = static_cast<DWORD>(f->bytes);
        break;
      case WriteFault::Kind::NoSpace:
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
      case WriteFault::Kind::IO:
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
  }
  OVERLAPPED ov = At(offset);
  return WriteFile(h, data.data(), ask, &n, &ov);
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
    DWORD n = 0;
    OVERLAPPED ov = At(offset + out.size());
    if (!::ReadFile(h_->h, buf, sizeof buf, &n, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return Fail(SysError("read", path_, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Expected<LockedLineFile::Identity> LockedLineFile::Id() {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h_->h, &info)) return Fail(SysError("stat", path_, GetLastError()));
  return Identity{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Expected<std::uint64_t> LockedLineFile::Size() {
  LARGE_INTEGER sz{};
  if (!GetFileSizeEx(h_->h, &sz)) return Fail(SysError("size", path_, GetLastError()));
  return static_cast<std::uint64_t>(sz.QuadPart);
}

Status LockedLineFile::AppendLine(std::string_view line) {
  if (!h_->writable) return Failf("append {}: opened for reading only", path_);
  auto got = Size();
  if (!got) return Fail(got.error());
  const std::uint64_t size = *got;
  std::string data;
  data.reserve(line.size() + 2);
  // A last line without its line break was torn by a crash: this line must
  // not join it.
  if (size > 0) {
    char last = 0;
    DWORD n = 0;
    OVERLAPPED ov = At(size - 1);
    if (!::ReadFile(h_->h, &last, 1, &n, &ov)) return Fail(SysError("read", path_, GetLastError()));
    if (n != 1) return Fail(SysError("read", path_, ERROR_HANDLE_EOF));
    if (last != '\n') data += '\n';
  }
  data.append(line);
  data += '\n';

  Status st;
  std::string_view rest = data;
  std::uint64_t at = size;
  while (st && !rest.empty()) {
    DWORD n = 0;
    if (!writeOnce(h_->h, rest, at, n)) {
      st = Fail(SysError("write", path_, GetLastError()));
    } else if (n == 0) {
      // A write that takes nothing would never end the line.
      st = Fail(SysError("write", path_, ERROR_WRITE_FAULT));
    } else {
      rest.remove_prefix(n);
      at += n;
    }
  }
  if (st && !FlushFileBuffers(h_->h)) st = Fail(SysError("sync", path_, GetLastError()));
  if (st) return st;
  // Nothing of a failed append stays: cut the file back to where it ended.
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(h_->h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h_->h) || !FlushFileBuffers(h_->h)) {
    return Fail(st.error().Rewrite(
        fmt::format("{}; cutting it back failed too: {}", st.error(), WinErrorText(GetLastError()))));
  }
  return st;
}

struct FileLock::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // closing the file releases its lock
  }
};

FileLock::FileLock(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

namespace {

Expected<std::unique_ptr<FileLock::Handle>> openLockFile(const std::string& path) {
  if (auto st = MakeDirs(Folder(path)); !st) return Fail(st.error());
  auto h = std::make_unique<FileLock::Handle>();
  h->h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h->h == INVALID_HANDLE_VALUE) return Fail(SysError("open", path, GetLastError()));
  return h;
}

}  // namespace

Expected<FileLock> FileLock::Acquire(const std::string& path, Mode mode) {
  auto h = openLockFile(path);
  if (!h) return Fail(h.error());
  if (auto st = lockHandle((*h)->h, mode == Mode::Exclusive, path); !st) return Fail(st.error());
  return FileLock(std::move(*h));
}

Expected<FileLock> FileLock::TryAcquire(const std::string& path) {
  auto h = openLockFile(path);
  if (!h) return Fail(h.error());
  OVERLAPPED ov{};
  ov.Offset = kLockOffsetLow;
  ov.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx((*h)->h, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return Fail(ErrLockBusy, path);
    return Fail(SysError("lock", path, err));
  }
  return FileLock(std::move(*h));
}

Expected<FileStamp> StampFile(const std::string& path) {
  // Read from the folder's entry: no handle on the file, so a rename over it
  // by another program is never in the way.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data))
    return Fail(SysError("stat", path, GetLastError()));
  auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  FileStamp s;
  s.file = join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime);
  s.size = join(data.nFileSizeHigh, data.nFileSizeLow);
  s.written = static_cast<std::int64_t>(join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
  return s;
}

namespace {

// Whether every entry of the list was set on the file itself, none taken
// from its folder.
bool noneInherited(PACL dacl) {
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    if ((static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE) != 0) return false;
  }
  return true;
}

// The access list of a file a rewrite replaces, when it has one of its own
// (protected from its folder's rules, or with no entry taken from them):
// the rewrite carries it over.
struct KeptAccess {
  PSECURITY_DESCRIPTOR old = nullptr;  // from GetNamedSecurityInfoW
  SECURITY_DESCRIPTOR sd{};
  bool kept = false;
  explicit KeptAccess(const std::string& path) {
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &old) != ERROR_SUCCESS) {
      old = nullptr;
      return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (dacl == nullptr || !GetSecurityDescriptorControl(old, &control, &revision)) return;
    if ((control & SE_DACL_PROTECTED) == 0 && !noneInherited(dacl)) return;
    kept = InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE) &&
           SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  ~KeptAccess() {
    if (old != nullptr) LocalFree(old);
  }
  KeptAccess(const KeptAccess&) = delete;
  KeptAccess& operator=(const KeptAccess&) = delete;
};

// access: the new file's security descriptor; null for the folder's rules.
Status writeFileAtomic(const std::string& path, std::string_view content, PSECURITY_DESCRIPTOR access) {
  std::string tmp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
  SECURITY_ATTRIBUTES sa{sizeof sa, access, FALSE};
  {
    // The access list is the file's from its creation on: no moment in which
    // the folder's rules let others open it.
    Handle h(CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, access == nullptr ? nullptr : &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return Fail(SysError("create", tmp, GetLastError()));
    Status st = WriteAll(h.get(), content, tmp);
    if (st && !FlushFileBuffers(h.get())) st = Fail(SysError("sync", tmp, GetLastError()));
    if (!st) {
      DeleteFileW(Widen(tmp).c_str());
      return st;
    }
  }
  // A rename keeps the file's own security descriptor.
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(Widen(tmp).c_str());
    return Fail(SysError("rename", tmp, err));
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  KeptAccess kept(path);
  return writeFileAtomic(path, content, kept.kept ? &kept.sd : nullptr);
}

// Windows has no permission bits: a mode that leaves out group and others
// (0600) is the owner-only access list, any other the folder's rules.
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  if ((mode & 077) != 0) return writeFileAtomic(path, content, nullptr);
  OwnerOnly owner;
  if (owner.sd == nullptr) return Fail(Error::Format("write {}: cannot build an owner-only access list", path));
  return writeFileAtomic(path, content, owner.sd);
}

}  // namespace base
