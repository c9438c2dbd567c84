// The access lists of rewritten files, read back through the security API.
#include <windows.h>
// aclapi.h and sddl.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/wide_win32.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// A file's or folder's access list in SDDL ("D:P(A;;FA;;;S-1-5-…)…"; "P"
// when it does not take its folder's rules).
std::string daclText(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return "(unreadable)";
  wchar_t* text = nullptr;
  std::string out = "(no text)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = Narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

bool setDacl(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wide = Widen(path);
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  LocalFree(sd);
  return rc == ERROR_SUCCESS;
}

// This process's user, as SDDL writes it.
std::string userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::string out = "?";
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    out = Narrow(sid);
    LocalFree(sid);
  }
  CloseHandle(token);
  return out;
}

// Whether the list lets nobody but the user (and the system and the
// administrators) in: every entry's trustee, the last field, is one of them.
// The protection flag is not looked at: wine does not keep it.
bool ownerOnly(const std::string& sddl) {
  const std::string user = userSid();
  std::size_t at = sddl.find('(');
  if (at == std::string::npos) return false;  // no entries: anybody may open it
  for (; at != std::string::npos; at = sddl.find('(', at + 1)) {
    std::size_t end = sddl.find(')', at);
    std::size_t last = sddl.rfind(';', end);
    std::string type = sddl.substr(at + 1, sddl.find(';', at) - at - 1);
    std::string trustee = sddl.substr(last + 1, end - last - 1);
    if (type == "A" && trustee != user && trustee != "SY" && trustee != "BA" && trustee != "OW") return false;
  }
  return true;
}

// A folder whose rules let everybody read what is created in it, as a
// shared program folder may.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellion-acl-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(setDacl(dir_.string(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;FR;;;WD)"))
        << GetLastError();
    // The folder's rule reaches a plain new file: otherwise nothing below
    // would show what a rewrite keeps.
    ASSERT_TRUE(WriteFileAtomic(Path("plain"), "x"));
    ASSERT_NE(daclText(Path("plain")).find(";;;WD)"), std::string::npos)
        << "this system does not give files their folder's rules: " << daclText(Path("plain"));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(AccessTest, AnOwnerOnlyFileStaysOwnerOnlyThroughARewrite) {
  std::string p = Path("pellion-agent.json");
  ASSERT_TRUE(WriteNewFileSync(p, "{\"api_key\":\"k\"}"));
  const std::string before = daclText(p);
  ASSERT_TRUE(ownerOnly(before)) << before;
  ASSERT_TRUE(WriteFileAtomic(p, "{\"api_key\":\"k\",\"pharmacy\":\"A\"}"));
  EXPECT_EQ(daclText(p), before);
  ASSERT_TRUE(WriteFileAtomic(p, "{\"api_key\":\"k\",\"port\":\"COM3\"}", 0644));
  EXPECT_FALSE(ownerOnly(daclText(p))) << "a mode that lets others read takes the folder's rules";
  ASSERT_TRUE(WriteFileAtomic(p, "{\"api_key\":\"k\"}", 0600));
  EXPECT_TRUE(ownerOnly(daclText(p))) << daclText(p);
  EXPECT_EQ(*ReadFile(p), "{\"api_key\":\"k\"}");
}

TEST_F(AccessTest, ModeTable) {
  struct Case {
    const char* name;
    bool existed_owner_only;
    int mode;  // -1: none given
    bool want_owner_only;
  };
  const Case cases[] = {
      {"new-0600", false, 0600, true},   {"new-0644", false, 0644, false}, {"new-none", false, -1, false},
      {"kept-none", true, -1, true},     {"kept-0600", true, 0600, true},  {"kept-0640", true, 0640, false},
      {"plain-0600", false, 0600, true},
  };
  for (const Case& c : cases) {
    std::string p = Path(c.name);
    if (c.existed_owner_only) {
      ASSERT_TRUE(WriteNewFileSync(p, "old"));
    }
    if (std::string(c.name).starts_with("plain")) {
      ASSERT_TRUE(WriteFileAtomic(p, "old"));
    }
    auto st = c.mode < 0 ? WriteFileAtomic(p, "new") : WriteFileAtomic(p, "new", static_cast<unsigned>(c.mode));
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(ownerOnly(daclText(p)), c.want_owner_only) << c.name << ": " << daclText(p);
    EXPECT_EQ(*ReadFile(p), "new") << c.name;
  }
}

}  // namespace
}  // namespace base
