// The command line of pellion-station: its flags, their defaults and help
// texts.
#pragma once

#include <optional>
#include <set>
#include <string>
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
  bool listPorts = false;
  std::string endpoint = "http://localhost:8477";
  bool endpointProd = false;
  std::string apiKey;
  std::string station;  // defaultStation() unless given
  std::string queueFile;
  base::Duration expiry = std::chrono::seconds(30);
  bool writeBlank = false;
  bool nfcSim = false;
  std::string nfcSimSerial;
  std::string nfcReader;
  bool listReaders = false;
  std::string claimPath = "/api/serials/claim";
  std::string ledgerFile;
  base::Duration chipTimeout = std::chrono::seconds(60);
  bool release = false;
  bool batchVoid = false;
  std::string reason;
  // reason, parsed where the run starts (none when no reason was given).
  std::optional<binding::Reason> reasonCode;
  bool listReasons = false;
  bool ui = false;
  int uiPort = 8478;
  bool quiet = false;
  base::Duration modeIdle = std::chrono::minutes(5);
  bool installAutostart = false;
  bool removeAutostart = false;
  bool supervise = false;
  bool tray = false;  // guiBuild unless given
  bool card = true;
  std::string logFile;
};

struct CommandLine {
  Options opts;
  std::set<std::string> given;  // flag names that appeared, whatever their value
};

// Parses every argument after the program name. The error is of kind
// base::ErrHelp for -h/--help, else of kind base::ErrBadFlag with the
// complaint as its message.
base::Expected<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The flag list with defaults and help texts.
std::string UsageText();

// The computer's host name; "unknown-station" when it cannot be read or is
// empty.
std::string defaultStation();

}  // namespace agent
