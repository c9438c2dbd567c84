// The two logon starts: Windows' scheduled task through schtasks, and the
// XDG autostart entry of Linux desktops.
#pragma once

#include <memory>
#include <string>

#include "enroll/autostart.h"
#include "platform/childprocess.h"

namespace agent {

// Drives schtasks, named by its full path in the system folder (never looked
// up on the search path, where a planted program could answer).
class SchtasksLogonStart final : public LogonStart {
 public:
  SchtasksLogonStart(std::shared_ptr<ProcessRunner> runner, std::string schtasks)
      : runner_(std::move(runner)), schtasks_(std::move(schtasks)) {}
  std::string_view PreferredProgram() const override { return "pellion-station.exe"; }
  Outcome Install(const std::string& program) override;
  Outcome Remove() override;
  Outcome RemoveLegacy() override;
  std::string InstalledText(const std::string& program) const override;
  std::string InstallFailedText(const std::string& said) const override;
  std::string RemovedText() const override;
  std::string RemoveFailedText(const std::string& said) const override;

 private:
  Outcome run(const std::vector<std::string>& args);
  std::shared_ptr<ProcessRunner> runner_;
  std::string schtasks_;
};

// Writes <dir>/corvane-station.desktop, which the desktop session starts at
// logon; dir is $XDG_CONFIG_HOME/autostart (or ~/.config/autostart).
class XdgLogonStart final : public LogonStart {
 public:
  explicit XdgLogonStart(std::string dir) : dir_(std::move(dir)) {}
  // A logon start whose every operation fails with why there is no folder.
  static XdgLogonStart Unavailable(std::string why) {
    XdgLogonStart x{""};
    x.unavailable_ = std::move(why);
    return x;
  }
  std::string_view PreferredProgram() const override { return "pellion-station"; }
  Outcome Install(const std::string& program) override;
  Outcome Remove() override;
  Outcome RemoveLegacy() override;
  std::string InstalledText(const std::string& program) const override;
  std::string InstallFailedText(const std::string& said) const override;
  std::string RemovedText() const override;
  std::string RemoveFailedText(const std::string& said) const override;

  std::string EntryPath() const;

 private:
  std::string dir_;
  std::string unavailable_;
};

// schtasks.exe in the system folder (in the Windows build).
std::string systemSchtasksPath();

// One argument of a desktop entry's Exec line: quoted when it holds a
// character the entry format reserves, with the escapes of a quoted
// argument, "%" doubled, and the escapes of the entry's string values.
std::string desktopExecArg(const std::string& arg);

}  // namespace agent
