// Starting the station at logon: installing and removing the logon start,
// clearing an older release's task, and the wording people see.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

inline constexpr std::string_view kTaskName = "Corvane Station";
// An older release's task, removed whenever seen.
inline constexpr std::string_view kLegacyTaskName = "Pellion Station";
inline constexpr std::string_view kTaskArgs = "--supervise --quiet";
inline constexpr std::string_view kAutostartTitle = "Corvane Station: starting at logon";

// The platform's way of starting a program at logon: a scheduled task on
// Windows, an XDG autostart entry elsewhere. Each operation says whether it
// worked and what the system said.
class LogonStart {
 public:
  struct Outcome {
    bool ok = false;
    std::string said;  // trimmed of white space
  };
  virtual ~LogonStart() = default;
  // The program file the logon start prefers, when it sits beside the
  // running one.
  virtual std::string_view PreferredProgram() const = 0;
  virtual Outcome Install(const std::string& program) = 0;
  virtual Outcome Remove() = 0;
  virtual Outcome RemoveLegacy() = 0;
  // The texts for people.
  virtual std::string InstalledText(const std::string& program) const = 0;
  virtual std::string InstallFailedText(const std::string& said) const = 0;
  virtual std::string RemovedText() const = 0;
  virtual std::string RemoveFailedText(const std::string& said) const = 0;
};

// The logon start of the platform this program was built for.
std::unique_ptr<LogonStart> platformLogonStart();

// The wizard's answer to "start at logon?": empty, "y" or "yes", in any case
// and with blanks around it.
bool wantsAutostart(std::string_view answer);

// The program file for the logon start: PreferredProgram() beside the
// running program when it is there and is not that program itself,
// otherwise the running program (made absolute).
base::Expected<std::string> chooseLogonProgram(const std::string& running, std::string_view preferred);

// Whether what is said also goes to the log: the wizard says it within its
// own report, where a log line (on standard error when no log file is open)
// would only interrupt it.
enum class AutostartLog { FirstLine, None };

// Says text to the person: an empty line, the text and an empty line on
// out; its first line to the log; in the desktop build (guiBuild) also in a
// box.
void autostartSay(std::string_view title, std::string_view text, std::ostream& out,
                  AutostartLog log = AutostartLog::FirstLine, bool guiBuild = false);

// Installs (or removes) the logon start and says how it went. Returns the
// exit status: 0 done, 1 failed.
int runAutostart(bool install, LogonStart& logon, const base::Expected<std::string>& running, std::ostream& out,
                 AutostartLog log = AutostartLog::FirstLine, bool guiBuild = false);
// The same for this program on this platform, on standard output.
int runAutostart(bool install, bool guiBuild);

// Removes an older release's logon start, logging only when there was one.
void dropLegacyAutostart(LogonStart& logon);
// The same on this platform; run on a task of its own at every start.
void dropLegacyAutostart();

}  // namespace agent
