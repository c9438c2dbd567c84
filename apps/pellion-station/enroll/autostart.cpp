/*
 * Installs or removes the logon start through a LogonStart and tells the person how it went. An
 * install settles on a program file first, then clears the older release's task, then creates the
 * new start; a removal clears the old task and then the present one. Each of these paths ends in
 * one autostartSay and an exit status of 0 or 1. The overloads that take no LogonStart build the
 * platform's own and pass it on to those that do.
 */
#include "enroll/autostart.h"

#include <filesystem>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/quote.h"
#include "config/messages.h"
#include "platform/desktop.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

fs::path u8path(std::string_view s) { return base::PathFromUTF8(s); }
std::string u8text(const fs::path& p) { return base::PathToUTF8(p); }

// Paths compared as Windows compares them: without regard to case.
bool samePath(const fs::path& a, const fs::path& b) {
  return base::EqualFoldASCII(u8text(a.lexically_normal()), u8text(b.lexically_normal()));
}

}  // namespace

bool wantsAutostart(std::string_view answer) {
  std::string a = base::ToLowerASCII(answer);
  // For " yes\n" b is 1 and the last non-blank is at 3, so substr(1, 3) gives "yes". An answer of
  // blanks alone has no b and becomes empty, which counts as yes.
  std::size_t b = a.find_first_not_of(" \t\r\n\v\f");
  a = b == std::string::npos ? "" : a.substr(b, a.find_last_not_of(" \t\r\n\v\f") - b + 1);
  return a.empty() || a == "y" || a == "yes";
}

base::Expected<std::string> chooseLogonProgram(const std::string& running, std::string_view preferred) {
  std::error_code ec;
  fs::path self = u8path(running);
  if (fs::path abs = fs::absolute(self, ec); !ec) self = abs;
  fs::path beside = self.parent_path() / u8path(preferred);
  // A failed lookup gives false here, so the running program is used. samePath keeps the running
  // program's own spelling when it already is the preferred file.
  if (fs::is_regular_file(beside, ec) && !samePath(beside, self)) return u8text(beside);
  return u8text(self);
}

void autostartSay(std::string_view title, std::string_view text, std::ostream& out, AutostartLog log, bool guiBuild) {
  out << "\n" << text << "\n\n" << std::flush;
  // For a text of one line find gives npos, and substr then takes it whole.
  if (log == AutostartLog::FirstLine) base::LogPlain(fmt::format("autostart: {}", text.substr(0, text.find('\n'))));
  // The desktop build has no console to read the text in: a box.
  if (guiBuild) showAlert(std::string(title), std::string(text));
}

int runAutostart(bool install, LogonStart& logon, const base::Expected<std::string>& running, std::ostream& out,
                 AutostartLog log, bool guiBuild) {
  if (install) {
    base::Expected<std::string> program = running;
    // An error in running skips the choice and is reported below, before anything has been
    // changed.
    if (program) program = chooseLogonProgram(*program, logon.PreferredProgram());
    if (!program) {
      autostartSay(kAutostartTitle,
                   fmt::format("Corvane could not work out where its own program file is, so nothing was changed ({}).",
                               program.error()),
                   out, log, guiBuild);
      return 1;
    }
    logon.RemoveLegacy();  // whatever it says
    LogonStart::Outcome made = logon.Install(*program);
    if (!made.ok) {
      autostartSay(kAutostartTitle, logon.InstallFailedText(made.said), out, log, guiBuild);
      return 1;
    }
    autostartSay(kAutostartTitle, logon.InstalledText(*program), out, log, guiBuild);
    return 0;
  }
  logon.RemoveLegacy();
  LogonStart::Outcome removed = logon.Remove();
  // Only the present task decides the status; what RemoveLegacy answered is dropped.
  if (!removed.ok) {
    autostartSay(kAutostartTitle, logon.RemoveFailedText(removed.said), out, log, guiBuild);
    return 1;
  }
  autostartSay(kAutostartTitle, logon.RemovedText(), out, log, guiBuild);
  return 0;
}

int runAutostart(bool install, bool guiBuild) {
  std::unique_ptr<LogonStart> logon = platformLogonStart();
  return runAutostart(install, *logon, base::ExecutablePath(), std::cout, AutostartLog::FirstLine, guiBuild);
}

void dropLegacyAutostart(LogonStart& logon) {
  if (!logon.RemoveLegacy().ok) return;  // normally: there was none
  base::Logf("autostart", "removed the old {} logon task (it is called {} now)", base::Quote(kLegacyTaskName),
             base::Quote(kTaskName));
}

void dropLegacyAutostart() {
  std::unique_ptr<LogonStart> logon = platformLogonStart();
  dropLegacyAutostart(*logon);
}

}  // namespace agent
