/*
 * Switches starting at logon on and off, and words the messages that tell the user how it went.
 * Install and the removals return an Outcome, a success flag with a text that explains a failure,
 * and the failure messages take such a text as said. The Windows kind sends its changes through
 * run, where schtasks' exit code decides success; the XDG kind writes or deletes one file whose
 * path comes from EntryPath. The objects keep no note of whether the start is set: the task or the
 * file itself is the record.
 */
#include "enroll/logonstart.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Text that is all blanks gives an empty string before any length is computed. For " ok\r\n", b is
// 1 and the last non-blank is at 2, so the length is 2 - 1 + 1 = 2 and the result is "ok".
std::string trimmed(std::string_view s) {
  constexpr std::string_view blank = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(blank) - b + 1));
}

fs::path u8path(std::string_view s) { return base::PathFromUTF8(s); }

}  // namespace

// Two failures reach the caller in the same form: schtasks could not be run, explained by the
// runner's error, or it ran and exited nonzero, explained by its own trimmed output.
LogonStart::Outcome SchtasksLogonStart::run(const std::vector<std::string>& args) {
  auto done = runner_->Run(schtasks_, args);
  if (!done) return {false, done.error().message()};
  return {done->exit_code == 0, trimmed(done->output)};
}

// With /f schtasks replaces a task of the same name without asking, so installing again after the
// program has moved updates the path. "/rl limited" starts the program with ordinary rights, not
// elevated ones.
LogonStart::Outcome SchtasksLogonStart::Install(const std::string& program) {
  // The task's command line quotes the program: its path may hold blanks.
  return run({"/create", "/tn", std::string(kTaskName), "/tr", "\"" + program + "\" " + std::string(kTaskArgs), "/sc",
              "onlogon", "/rl", "limited", "/f"});
}

// Here /f skips the confirmation question. If there is no such task, schtasks exits nonzero and
// the outcome is a failure, which is why RemoveFailedText is worded for that case as well.
LogonStart::Outcome SchtasksLogonStart::Remove() { return run({"/delete", "/tn", std::string(kTaskName), "/f"}); }

// This also fails when no task has that name, so a failure need not mean that something was left
// behind.
LogonStart::Outcome SchtasksLogonStart::RemoveLegacy() {
  return run({"/delete", "/tn", std::string(kLegacyTaskName), "/f"});
}

std::string SchtasksLogonStart::InstalledText(const std::string& program) const {
  return fmt::format(
      "Corvane Station will now start by itself whenever this PC is logged into.\n\nIt will run:\n    {}\n\nThe "
      "scheduled task is called {}, and you can see it in Task Scheduler.\nTo stop it starting by itself:\n\n    "
      "pellion-agent.exe --remove-autostart",
      program, base::Quote(kTaskName));
}

std::string SchtasksLogonStart::InstallFailedText(const std::string& said) const {
  return fmt::format(
      "Corvane could not set itself to start at logon.\n\nWindows said:\n{}\n\nThe usual cause is a policy on this PC "
      "that stops scheduled tasks being\ncreated. A shortcut to pellion-station.exe in the Startup folder does the\n"
      "same job.",
      said);
}

std::string SchtasksLogonStart::RemovedText() const {
  return fmt::format(
      "Corvane Station will no longer start by itself when this PC is logged into.\n\nThe scheduled task {} has been "
      "removed. Nothing else changed: the software\nis still installed and still starts when somebody opens it.",
      base::Quote(kTaskName));
}

std::string SchtasksLogonStart::RemoveFailedText(const std::string& said) const {
  return fmt::format(
      "Corvane could not remove the logon task, or there was none to remove.\n\nWindows said:\n{}\n\nYou can also "
      "remove it by hand: open Task Scheduler and delete the task\ncalled {}.",
      said, base::Quote(kTaskName));
}

// The two passes must stay in this order, because a reader of the entry undoes the string escapes
// first and the argument quoting second. For a$b the first pass gives "a\$b", quotes included, and
// the second doubles the backslash: "a\\$b". A single backslash in the argument ends up as four.
std::string desktopExecArg(const std::string& arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument is quoted too, or it would vanish from the Exec line.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  for (char c : arg) {
    // These four characters are also in reserved, so an argument holding one is quoted and the
    // backslash never lands outside quotes.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';  // "%" starts a field code
  }
  if (quote) quoted = "\"" + quoted + "\"";
  // The Exec value is a string value too, with escapes of its own.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Install, Remove and the messages that name the entry take its path from here, so they agree on
// the file.
std::string XdgLogonStart::EntryPath() const { return (fs::path(dir_) / "corvane-station.desktop").string(); }

LogonStart::Outcome XdgLogonStart::Install(const std::string& program) {
  // An object made by Unavailable has an empty dir_, which would make EntryPath a bare file name
  // in the current directory. This check keeps Install from writing there.
  if (!unavailable_.empty()) return {false, unavailable_};
  // The entry format writes "%" as "%%", but desktops look the program up by
  // the Exec line's first word before any "%%" is undone: no file has that
  // name, and the entry is dropped as broken without a word.
  if (program.find('%') != std::string::npos) {
    return {false, fmt::format("the program's path {} holds a \"%\", and desktops cannot start a program from such a "
                               "path at logon. Move it to a folder whose path has no \"%\" and try again.",
                               base::Quote(program))};
  }
  std::string exec = desktopExecArg(program);
  for (std::string_view a : {"--supervise", "--quiet"}) exec += " " + desktopExecArg(std::string(a));
  std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nComment=Starts the fill station at logon and again if it stops "
      "unexpectedly\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      kTaskName, exec);
  // The folder is made first because an account may not have an autostart folder yet.
  if (auto st = base::MakeDirs(dir_); !st) return {false, st.error().message()};
  if (auto st = base::WriteFileAtomic(EntryPath(), entry); !st) return {false, st.error().message()};
  return {true, ""};
}

namespace {

// remove returns false both on an error and for a file that was not there, and ec tells the two
// apart. A missing file is reported as a failure with its own wording.
LogonStart::Outcome removeFile(const std::string& path) {
  std::error_code ec;
  if (fs::remove(u8path(path), ec)) return {true, ""};
  if (ec) return {false, fmt::format("remove {}: {}", path, ec.message())};
  return {false, fmt::format("there is no {}", path)};
}

}  // namespace

LogonStart::Outcome XdgLogonStart::Remove() {
  if (!unavailable_.empty()) return {false, unavailable_};
  return removeFile(EntryPath());
}
// No older release wrote an autostart entry: one under the old name is the
// user's own and stays.
LogonStart::Outcome XdgLogonStart::RemoveLegacy() { return {false, "there is no older logon start here"}; }

std::string XdgLogonStart::InstalledText(const std::string& program) const {
  return fmt::format(
      "Corvane Station will now start by itself whenever this PC is logged into.\n\nIt will run:\n    {}\n\nThe "
      "autostart entry is {}.\nTo stop it starting by itself:\n\n    pellion-station --remove-autostart",
      program, EntryPath());
}

std::string XdgLogonStart::InstallFailedText(const std::string& said) const {
  return fmt::format(
      "Corvane could not set itself to start at logon.\n\nThe system said:\n{}\n\nNothing was changed. An entry that "
      "starts pellion-station in the desktop's\nautostart settings does the same job.",
      said);
}

std::string XdgLogonStart::RemovedText() const {
  return fmt::format(
      "Corvane Station will no longer start by itself when this PC is logged into.\n\nThe autostart entry {} has been "
      "removed. Nothing else changed: the software\nis still installed and still starts when somebody opens it.",
      EntryPath());
}

std::string XdgLogonStart::RemoveFailedText(const std::string& said) const {
  return fmt::format(
      "Corvane could not remove the autostart entry, or there was none to remove.\n\nThe system said:\n{}\n\nYou can "
      "also remove it by hand: delete the file\n{}",
      said, EntryPath());
}

}  // namespace agent
