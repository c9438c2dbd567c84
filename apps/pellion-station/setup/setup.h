// The scanner setup subcommand: moves the barcode scanner from typing
// keystrokes onto a serial port of its own. It prints the sheet of
// programming barcodes, walks the technician through the driver, finds the
// port the scanner came up on and writes it into the settings file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "scanner/source.h"

namespace agent {

// The serial ports the system lists now.
using PortLister = std::function<base::Expected<std::vector<std::string>>()>;
using PortSet = std::set<std::string>;

// Where the maker's USB serial driver is found.
inline constexpr std::string_view kScannerSupportSite = "https://sps.honeywell.com";

// What the subcommand talks to. defaultSetupEnv() gives the real ones: the
// console, the system's serial ports, the browser, the settings file the
// agent loads and the system's temporary folder.
struct SetupEnv {
  std::shared_ptr<scanner::Reader> in;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  PortLister list_ports;
  std::function<void(const std::string& url)> openBrowser;
  std::function<base::Expected<std::string>()> configPath;
  // The sheet's folder when no path is given: the user's own folder (where
  // the queue and the logs are), else the program's folder; and the
  // fallback folder.
  std::function<std::string()> user_dir;
  std::function<std::string()> program_dir;
  std::function<std::string()> temp_dir;
  // Installs the logon start and prints how it went.
  std::function<void(const std::function<void(std::string_view)>& out)> install_autostart;
};
SetupEnv defaultSetupEnv(bool guiBuild = false);

// Runs the subcommand with the arguments after "setup"; returns the exit
// status.
int runSetup(const std::vector<std::string>& args, bool guiBuild);
int runSetup(const std::vector<std::string>& args, const SetupEnv& env);

// The ports listed now; empty when listing fails.
PortSet portSet(const PortLister& list);
std::vector<std::string> sortedPorts(const PortSet& ports);

// Lists the ports every poll until exactly one port not in before appears
// (returned), more than one appear, or wait has passed (errors).
base::Expected<std::string> watchPorts(const PortSet& before, base::Duration wait, base::Duration poll,
                                       const PortLister& list);

// An answer at the port prompt.
struct PortChoice {
  enum class Kind { Port, Watch, Quit };
  Kind kind;
  std::string port;  // for Kind::Port, spelled as listed
};
base::Expected<PortChoice> parsePortChoice(std::string_view answer, const std::vector<std::string>& listed);

// Reads answers one line at a time from a stream.
class LinePrompt {
 public:
  LinePrompt(std::shared_ptr<scanner::Reader> in, std::function<void(std::string_view)> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Prints text as it is, then reads one line (its end and a CR before it
  // dropped). None at the end of input, on a read error, and for a line of
  // 64 KiB or more.
  std::optional<std::string> Ask(std::string_view text);

 private:
  std::shared_ptr<scanner::Reader> in_;
  std::function<void(std::string_view)> out_;
  std::string buf_;
  bool ended_ = false;
};

// Asks until the technician picks a listed port or a new one turns up.
inline const base::ErrorKind ErrSetupStopped{"setup stopped before a port was chosen"};
base::Expected<std::string> choosePort(LinePrompt& prompt, const PortSet& before, base::Duration wait,
                                       const SetupEnv& env);

// The settings file to write: the one the agent loads, else
// pellion-agent.json beside the program, else in the working folder.
base::Expected<std::string> configPathForWriting();
base::Expected<std::string> configPathForWriting(const std::vector<std::string>& candidates,
                                                 const std::string& programDir);

// The settings file's content with port set, sim off and write_blank on
// unless the file says otherwise; every other key is kept.
base::Expected<std::string> mergePortIntoConfig(std::string_view content, const std::string& port);
// Rewrites the settings file with the port; returns its path.
base::Expected<std::string> writePortToConfig(const std::string& port, const SetupEnv& env);

// Writes the barcode sheet at path (empty: beside the program), or in the
// temporary folder when that fails; returns the path written.
base::Expected<std::string> writeSheet(const std::string& path, const SetupEnv& env);

// The file URL of a path: file:///C:/x/y.html for C:\x\y.html.
std::string pathToURL(const std::string& path);

// Prints the ports with a hint where they go; returns the exit status.
int printPortsWithHint(const SetupEnv& env);

}  // namespace agent
