// The command line of pellion-station: its flags, their defaults and help
// texts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "binding/reason.h"

namespace agent {

// Every flag's value, after parsing and then after the settings file.
struct Options {
  bool sim = false;
  std::string port;
  int baud = 9600;
  bool list_ports = false;
  std::string endpoint = "http://localhost:8477";
  bool endpoint_prod = false;
  std::string apiKey;
  std::string station;  // defaultStation() unless given
  std::string queueFile;
  base::Duration expiry = std::chrono::seconds(30);
  bool write_blank = false;
  bool nfc_sim = false;
  std::string nfc_sim_serial;
  std::string nfc_reader;
  bool list_readers = false;
  std::string claimPath = "/api/serials/claim";
  std::string ledgerFile;
  base::Duration chipTimeout = std::chrono::seconds(60);
  bool release = false;
  bool batch_void = false;
  std::string reason;
  // reason, parsed where the run starts (none when no reason was given).
  std::optional<binding::Reason> reason_code;
  bool list_reasons = false;
  bool ui = false;
  int ui_port = 8478;
  bool quiet = false;
  base::Duration mode_idle = std::chrono::minutes(5);
  bool install_autostart = false;
  bool remove_autostart = false;
  bool supervise = false;
  bool quit_running = false;
  bool tray = false;  // guiBuild unless given
  bool card = true;
  std::string log_file;
};

struct CommandLine {
  Options opts;
  std::set<std::string> given;  // flag names that appeared, whatever their value
};

// Parses every argument after the program name. The error is of kind
// base::ErrHelp for -h/--help, else of kind base::ErrBadFlag with the
// complaint as its message.
base::Expected<CommandLine> ParseCommandLine(const std::vector<std::string>& args, bool guiBuild);

// Why an API key cannot be used (from a flag, the settings file or an
// enrollment answer); none when it can. The reason never quotes the key.
std::optional<base::Error> APIKeyProblem(std::string_view key);

// The flag list with defaults and help texts.
std::string UsageText(bool guiBuild);

// The computer's host name; "unknown-station" when it cannot be read or is
// empty.
std::string defaultStation();

}  // namespace agent
