// The enroll command: redeems a one-time setup code at the enrollment portal
// and writes the station's settings file from the answer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "binding/http.h"

namespace agent {

// A failed enrollment: the sentence for the person at the station and the
// exit code (2: retype the code or fix the command line; 3: the portal or
// the file let it down).
struct enrollError {
  int exit = 3;
  std::string msg;
};

template <typename T>
using Enrolled = std::expected<T, enrollError>;

// The fields of the portal's answer that enrollment looks at; the file is
// written with every key the portal sent.
struct enrolledConfig {
  std::string endpoint;
  std::string APIKey;
  std::string StationID;
};

// What a successful enrollment did.
struct EnrollReport {
  std::string path;         // the settings file written
  std::string endpoint;     // from the answer
  std::string stationID;    // from the answer; may be empty
  std::string backup_name;  // the older file's new name; empty when there was none
};

inline constexpr std::string_view kSetupCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kMaxSettingsBody = 1'048'576;
inline constexpr base::Duration kEnrollTimeLimit = std::chrono::seconds(20);

// The portal this build redeems codes against when --endpoint is not given.
std::string_view defaultPortal();

// The eight characters of a setup code, upper case, without blanks or dashes.
Enrolled<std::string> normalizeSetupCode(std::string_view code);

// base + "/api/setup/" + code. Plain http:// is accepted only for a portal on
// this PC: the answer carries the station's API key.
Enrolled<std::string> setupURL(std::string_view endpoint, std::string_view code);

// Checks the portal's body the way the station will read it (its decoder,
// its duration values, an endpoint its HTTP client can take and its key may
// travel to, a key that fits in a request header) and refuses a key written
// twice in any letter case and control characters in the fields printed;
// reads the fields enrollment reports.
Enrolled<enrolledConfig> validateSettings(std::string_view body);

// Renames a file over another in one step (base::RenameFile).
using RenameFunc = std::function<base::Status(const std::string& from, const std::string& to)>;

// Writes body to path through path + ".new" (owner-only, flushed), keeps an
// existing file under a pellion-agent-replaced-<time>.json name, renames the
// new file into place (through rename; nullptr: base::RenameFile) and flushes
// the folder. Returns the backup's name (empty when there was none). On
// failure the old file is untouched and neither the temporary file nor the
// backup copy is left.
Enrolled<std::string> writeSettingsFile(const std::string& path, std::string_view body, const base::Time& now,
                                        const RenameFunc& rename = nullptr);

// What enrollment reaches out to; tests swap them.
struct EnrollEnv {
  std::shared_ptr<binding::HttpClient> http;  // nullptr: the platform's client with the time limit
  base::Duration limit = kEnrollTimeLimit;
  std::function<base::Expected<std::string>()> executable_path;  // nullptr: the running program's
  std::function<base::Time()> now;                               // nullptr: the local time
  RenameFunc rename;                                             // nullptr: base::RenameFile
  // Where a code not given with --code is asked for (the Start menu entry
  // gives none); nullptr: it is not asked for.
  std::istream* in = nullptr;
};

// The whole enrollment under one deadline.
Enrolled<EnrollReport> doEnroll(std::string_view code, std::string_view out, std::string_view endpoint,
                                const EnrollEnv& env = {});

// The command: its own options, then doEnroll; the report goes to out, the
// failure sentence, option complaints and help to err. Returns the exit code.
int enrollCommand(const std::vector<std::string>& args, const EnrollEnv& env, std::ostream& out, std::ostream& err);

// enrollCommand on the process's standard output and error.
int runEnroll(const std::vector<std::string>& args);

}  // namespace agent
