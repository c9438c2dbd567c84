#include <windows.h>
// sddl.h and aclapi.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>

#include "base/file.h"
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

Status AppendLineSync(const std::string& path, std::string_view line) {
  if (auto st = MakeDirs(Folder(path)); !st) return st;
  Handle h(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return Fail(SysError("open", path, GetLastError()));
  std::string data(line);
  data += '\n';
  if (auto st = WriteAll(h.get(), data, path); !st) return st;
  if (!FlushFileBuffers(h.get())) return Fail(SysError("sync", path, GetLastError()));
  return {};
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
