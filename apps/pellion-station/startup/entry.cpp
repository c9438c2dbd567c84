#include "startup/entry.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/flagset.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/version.h"
#include "config/flags.h"
#include "config/logfile.h"
#include "config/messages.h"
#include "config/program.h"
#include "config/settings.h"
#include "desktop/traywire.h"
#include "enroll/autostart.h"
#include "enroll/enroll.h"
#include "enroll/supervise.h"
#include "flow/screen.h"
#include "platform/console.h"
#include "platform/instance.h"
#include "platform/running.h"
#include "run/run.h"
#include "setup/setup.h"
#include "startup/listing.h"

namespace agent {
namespace {

// The settings file, or the start failure when it cannot be read or
// understood.
base::Expected<LoadedConfig> loadSettings() {
  auto loaded = loadFileConfig();
  if (loaded) return std::move(*loaded);
  const base::Error& e = loaded.error();
  std::string logLine = "config: " + e.message();
  if (const ConfigParseError* parse = e.As<ConfigParseError>()) {
    if (parse->err.Is(ErrConfigEncoding)) {
      return base::Fail(startFailure(logLine, configEncodingMessage(parse->path, parse->err)));
    }
    return base::Fail(startFailure(logLine, configParseMessage(parse->path, parse->err)));
  }
  return base::Fail(startFailure(logLine, startupMessage("its settings file could not be read", e)));
}

// The run's exit status, or the start failure told to the person.
int exitStatus(const base::Expected<int>& ran, const ProgramValues& program) {
  return ran ? *ran : reportStartFailure(ran.error(), program);
}

// Closes the log file this start opened, on every way out.
struct LogFileCloser {
  const ProgramValues& program;
  ~LogFileCloser() {
    if (!program.logFilePath.empty()) closeLogFile();
  }
};

// The log file of --log-file, or the station's log (the startup log) in tray
// mode and in the console release and void sessions: a release or void done
// at the console leaves its record on the PC beside the tray station's.
void openRequestedLog(const Options& o, ProgramValues& program) {
  base::Expected<std::string> opened = base::Failf("no log file");
  if (!o.log_file.empty() && o.log_file != program.logFilePath) {
    opened = openLogFile(o.log_file, program.guiBuild);
  } else if (o.tray && program.logFilePath.empty()) {
    opened = openStartupLog();
  } else if ((o.release || o.batch_void) && program.logFilePath.empty()) {
    // The console build shows the lines in its window too.
    opened = openStartupLog(!program.guiBuild);
  } else {
    return;
  }
  if (opened) {
    program.logFilePath = *opened;
  } else {
    base::LogPlain(fmt::format("log file: {}", opened.error()));
  }
}

// Shown in the window made for the keyboard scanner.
constexpr std::string_view kScanWindowText =
    "Corvane Station reads the barcode scanner in this window.\n"
    "Keep it in front while you scan: the scanner types into the window that has the focus.\n"
    "Closing this window closes Corvane Station.\n\n";

// A console release or void session started while the station runs beside
// it: the station holds the scanner's port, so this session takes its
// answers and scans from the keyboard, says so, and points to the station
// screen's Release & Void, which does the same. The reader is shared.
void shareWithRunningStation(Options& o) {
  const int port = o.ui_port < 1 ? kDefaultUIPort : o.ui_port;
  if (claimStation(port).first()) return;
  base::Logf("start",
             "a station is running on this PC (screen port {}); this session reads the keyboard, not the "
             "scanner's port",
             port);
  std::fputs(fmt::format("\n  Corvane Station is running on this PC, and it keeps the barcode scanner.\n"
                         "  Its screen (http://127.0.0.1:{}/) has Release & Void, which does the same as this\n"
                         "  window. Here, type your answers. To link a vial to a corrected label, use the\n"
                         "  station's screen: the scanner's scans go there.\n",
                         port)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  o.port.clear();
  o.sim = true;
}

// Asks the other running copies to quit and waits for them: the
// installer's step before it replaces or removes the program's files.
int quitRunning() {
  using namespace std::chrono_literals;
  // The tray's Quit gives the run 10 s to end; the final queue drain and
  // the station screen's stop come on top.
  constexpr base::Duration kQuitWait = 25s;
  auto left = stopRunningCopies(kQuitWait);
  if (left.empty()) {
    std::fputs("No copy of Corvane Station is running now.\n", stdout);
    return 0;
  }
  for (const RunningCopy& c : left) {
    std::fputs(fmt::format("Corvane Station is still running (process {}, {}) and did not quit when asked within {}.\n",
                           c.pid, c.path, base::FormatDuration(kQuitWait))
                   .c_str(),
               stdout);
  }
  std::fputs(
      "Quit it from its tray icon (right-click the icon, then Quit) and close any Corvane console window\n"
      "(Set up the scanner, Release or void a vial, Enroll this station), then try again.\n",
      stdout);
  return 1;
}

// The desktop build started without standard streams (from the Start menu,
// Explorer or cmd): a console flow has nothing to read its answers from or
// to print to.
bool needsConsoleBuild(bool guiBuild) { return guiBuild && !hasStandardStreams(); }

// Runs the console flow in the console build beside this program, in a
// console window of its own.
int inConsoleBuild(const std::vector<std::string>& args, const ProgramValues& program) {
  auto ran = runInConsoleBuild(args);
  if (ran) return *ran;
  return reportStartFailure(
      startFailure(
          fmt::format("console: {}", ran.error()),
          fmt::format(
              "Corvane could not open its console window.\n\n{}\n\npellion-station-console.exe belongs in the same "
              "folder as pellion-station.exe: install Corvane Station again to put it back.",
              ran.error().message())),
      program);
}

}  // namespace

int Main(const std::vector<std::string>& args, bool guiBuild) {
  bool wizard = !args.empty() && args[0] == "setup";
  bool enrollment = !args.empty() && args[0] == "enroll";
  ProgramValues program{.guiBuild = guiBuild};
  if ((wizard || enrollment) && needsConsoleBuild(program.guiBuild)) return inConsoleBuild(args, program);
  if (wizard) {
    ConsoleWindow console("Set up the scanner", true);
    return runSetup({args.begin() + 1, args.end()}, program.guiBuild);
  }
  if (enrollment) {
    ConsoleWindow console("Enroll this station", true);
    return runEnroll({args.begin() + 1, args.end()});
  }
  LogFileCloser closer{program};
  if (program.guiBuild) {
    if (auto path = openStartupLog()) {
      program.logFilePath = *path;
      base::Logf("start", "Corvane Station v{} starting (pellion-station.exe), log file: {}", base::kAgentVersion,
                 program.logFilePath);
    }
  }
  auto cl = ParseCommandLine(args, program.guiBuild);
  if (!cl) {
    if (cl.error().Is(base::ErrHelp)) {
      std::fputs(UsageText(program.guiBuild).c_str(), stdout);
      return 0;
    }
    std::fputs(fmt::format("{}\n{}", cl.error().message(), UsageText(program.guiBuild)).c_str(), stderr);
    return 2;
  }
  Options& o = cl->opts;
  if (o.quit_running) return quitRunning();
  if ((o.list_ports || o.release || o.batch_void) && needsConsoleBuild(program.guiBuild))
    return inConsoleBuild(args, program);
  if (o.list_ports) {
    ConsoleWindow console("Corvane Station: serial ports", true);
    return printPorts();
  }
  if (o.list_readers) return printReaders();
  if (o.list_reasons) return printReasons();
  // One-shot commands; the closer closes the log file on the way out.
  if (o.install_autostart || o.remove_autostart) return runAutostart(o.install_autostart, program.guiBuild);
  if (o.supervise) return runSupervisor(args);

  auto settings = loadSettings();
  if (!settings) return reportStartFailure(settings.error(), program);
  LoadedConfig& loaded = *settings;
  program.configPath = loaded.path;
  if (loaded.config) {
    if (auto bad = mergeFileConfig(*loaded.config, cl->given, o)) {
      if (bad->secret) {
        return reportStartFailure(startFailure(fmt::format("config: {}: {}", bad->key, bad->err),
                                               configSecretMessage(program.configPath, bad->key, bad->err)),
                                  program);
      }
      return reportStartFailure(
          startFailure(fmt::format("config: {} {}: {}", bad->key, base::Quote(bad->value), bad->err),
                       configValueMessage(program.configPath, bad->key, bad->value, bad->err, bad->example)),
          program);
    }
  }
  openRequestedLog(o, program);
  if (o.tray) o.ui = true;

  // One station per station-screen port. A second copy with the tray stops
  // here, before a second icon appears beside the first; without the tray,
  // the station screen's own start says the port is taken.
  std::optional<StationClaim> claim;
  if (o.ui) {
    int port = o.ui_port < 1 ? kDefaultUIPort : o.ui_port;
    claim.emplace(claimStation(port));
    if (!claim->first() && o.tray) {
      return reportStartFailure(startFailure(fmt::format("ui: a station on port {} is already running", port),
                                             std::string(kAlreadyRunningMessage)),
                                program);
    }
  }

  // The console sessions take the operator's answers on standard input;
  // the keyboard scanner of "sim" types its scans into a window. The
  // desktop build started from the Start menu has neither, so it makes a
  // console window for them.
  std::optional<ConsoleWindow> console;
  if (o.release || o.batch_void) {
    console.emplace("Release or void a vial", true);
    shareWithRunningStation(o);
  } else if (o.sim && o.port.empty()) {
    console.emplace("Corvane Station: scans", false);
    console->say(kScanWindowText);
  }

  bool writeBlankNamed = cl->given.contains("write-blank") || (loaded.config && loaded.config->write_blank);
  RunInput in{o, loaded.config, program.configPath, writeBlankNamed};
  if (!o.tray) return exitStatus(run(std::move(in)), program);
  // The run on a task of its own; this thread keeps the tray icon.
  return runWithTray(
      [in = std::move(in), program](TrayLink& link) mutable {
        in.watcher = &link;
        in.quit = link.quitRequest();
        return exitStatus(run(std::move(in)), program);
      },
      trayOptions{o.card, o.station, program.logFilePath});
}

}  // namespace agent
