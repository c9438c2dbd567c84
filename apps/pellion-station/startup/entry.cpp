#include "startup/entry.h"

#include <cstdio>
#include <optional>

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
#include "platform/instance.h"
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
    return base::Fail(startFailure(logLine, configParseMessage(parse->path, parse->err)));
  }
  return base::Fail(startFailure(logLine, startupMessage("its settings file could not be read", e)));
}

// The run's exit status, or the start failure told to the person.
int exitStatus(const base::Expected<int>& ran, const programValues& program) {
  return ran ? *ran : reportStartFailure(ran.error(), program);
}

// Closes the log file this start opened, on every way out.
struct LogFileCloser {
  const programValues& program;
  ~LogFileCloser() {
    if (!program.logFilePath.empty()) closeLogFile();
  }
};

// The log file of --log-file, or the startup log in tray mode.
void openRequestedLog(const Options& o, programValues& program) {
  base::Expected<std::string> opened = base::Failf("no log file");
  if (!o.logFile.empty() && o.logFile != program.logFilePath) {
    opened = openLogFile(o.logFile, program.guiBuild);
  } else if (o.tray && program.logFilePath.empty()) {
    opened = openStartupLog();
  } else {
    return;
  }
  if (opened) {
    program.logFilePath = *opened;
  } else {
    base::LogPlain(fmt::format("log file: {}", opened.error()));
  }
}

}  // namespace

int Main(const std::vector<std::string>& args, bool guiBuild) {
  if (!args.empty() && args[0] == "setup") return runSetup({args.begin() + 1, args.end()}, guiBuild);
  if (!args.empty() && args[0] == "enroll") return runEnroll({args.begin() + 1, args.end()});
  programValues program{.guiBuild = guiBuild};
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
  if (o.listPorts) return printPorts();
  if (o.listReaders) return printReaders();
  if (o.listReasons) return printReasons();
  // One-shot commands; the closer closes the log file on the way out.
  if (o.installAutostart || o.removeAutostart) return runAutostart(o.installAutostart, program.guiBuild);
  if (o.supervise) return runSupervisor(args);

  auto settings = loadSettings();
  if (!settings) return reportStartFailure(settings.error(), program);
  LoadedConfig& loaded = *settings;
  program.configPath = loaded.path;
  if (loaded.config) {
    if (auto bad = mergeFileConfig(*loaded.config, cl->given, o)) {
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
  std::optional<stationClaim> claim;
  if (o.ui) {
    int port = o.uiPort < 1 ? kDefaultUIPort : o.uiPort;
    claim.emplace(claimStation(port));
    if (!claim->first() && o.tray) {
      return reportStartFailure(startFailure(fmt::format("ui: a station on port {} is already running", port),
                                             std::string(kAlreadyRunningMessage)),
                                program);
    }
  }

  bool writeBlankNamed = cl->given.contains("write-blank") || (loaded.config && loaded.config->write_blank);
  RunInput in{o, loaded.config, program.configPath, writeBlankNamed};
  if (!o.tray) return exitStatus(run(std::move(in)), program);
  // The run on a task of its own; this thread keeps the tray icon.
  return runWithTray(
      [in = std::move(in), program](trayLink& link) mutable {
        in.watcher = &link;
        in.quit = link.quitRequest();
        return exitStatus(run(std::move(in)), program);
      },
      trayOptions{o.card, o.station, program.logFilePath});
}

}  // namespace agent
