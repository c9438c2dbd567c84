/*
 * Turns the argument list into Options and produces the help text from the same flag table. Both
 * paths start from defaults(), which fills in what depends on the machine and the build, and hand
 * the result to defineFlags, which ties each flag to a field. Parsing then writes straight into
 * those fields. ParseCommandLine adds its own checks afterwards, in this order: leftover words,
 * the API key, the endpoint. The first failure is returned as an error, and no Options come back
 * with it.
 */
#include "config/flags.h"

#include <fmt/format.h>

#include "base/flagset.h"
#include "base/platform.h"
#include "base/quote.h"
#include "binding/request.h"
#include "config/program.h"

namespace agent {
namespace {

// o must already hold its defaults and must outlive the use of fs, which keeps pointers to its
// fields. The order of these calls is the order of the usage text, which the tests check.
void defineFlags(base::FlagSet& fs, Options& o) {
  fs.Bool("sim", &o.sim, "simulation mode: read scans from stdin");
  fs.String("port", &o.port, "serial port device for a real barcode scanner");
  fs.Int("baud", &o.baud, "serial port speed (ignored by USB serial scanners)");
  fs.Bool("list-ports", &o.list_ports, "list available serial ports and exit");
  fs.String("endpoint", &o.endpoint, "binding endpoint base URL");
  // Parsing only records this choice and leaves o.endpoint as it was, so the endpoint check in
  // ParseCommandLine still looks at that field.
  fs.Bool("endpoint-prod", &o.endpoint_prod, "shorthand for --endpoint " + std::string(kProductionEndpoint));
  fs.String("api-key", &o.apiKey, "bearer API key for the endpoint");
  fs.String("station", &o.station, "station identifier");
  fs.String("queue-file", &o.queueFile, "offline queue path (default: per-user app dir)");
  fs.Duration("expiry", &o.expiry,
              "two-scan flow: how long a pending fill label waits for its sticker before it clears itself (10s to "
              "60s)");
  fs.Bool("write-blank", &o.write_blank,
          "blank-chip mode: claim a serial and encode it onto a blank NFC chip after each fill scan. The default is "
          "the scan/scan flow: scan the fill label, then scan the serial barcode on the pre-encoded sticker");
  fs.Bool("nfc-sim", &o.nfc_sim, "no hardware: use a simulated NTAG213 instead of a reader");
  fs.String("nfc-sim-serial", &o.nfc_sim_serial,
            "with --nfc-sim, pre-encode the simulated chip with this serial (release/void demos)");
  fs.String("nfc-reader", &o.nfc_reader, "select the PC/SC reader whose name contains this text");
  fs.Bool("list-readers", &o.list_readers, "list available PC/SC readers and exit");
  fs.String("claim-path", &o.claimPath, "path of the serial claim endpoint");
  fs.String("ledger-file", &o.ledgerFile, "consumed-serial ledger path (default: per-user app dir)");
  fs.Duration("chip-timeout", &o.chipTimeout, "how long to wait for a blank chip on the reader");
  fs.Bool("release", &o.release, "release/void mode: read a vial's chip, show its binding, release or void it");
  fs.Bool("batch-void", &o.batch_void,
          "batch void mode: retire a run of chips under one reason (returned-to-stock cleanup)");
  // Kept as plain text: ParseCommandLine does not refuse an unknown reason code.
  fs.String("reason", &o.reason,
            "preselect the reason code (see --list-reasons); required by --batch-void, prompted if empty");
  fs.Bool("list-reasons", &o.list_reasons, "list the release/void reason codes and exit");
  fs.Bool("ui", &o.ui, "serve the Corvane Station web UI on 127.0.0.1 alongside the console");
  fs.Int("ui-port", &o.ui_port, "port for the station web UI (localhost only)");
  fs.Bool("quiet", &o.quiet,
          "start without opening the station screen: a tray icon and nothing else (this is what the logon task runs)");
  fs.Duration("mode-idle", &o.mode_idle,
              "how long the station's release or batch void screen may sit idle before it goes back to filling");
  fs.Bool("install-autostart", &o.install_autostart, "make this station start Corvane at logon (Windows), then exit");
  fs.Bool("remove-autostart", &o.remove_autostart, "stop this station starting Corvane at logon, then exit");
  fs.Bool("supervise", &o.supervise,
          "watch the station and start it again if it stops unexpectedly (this is what the logon task runs)");
  fs.Bool("quit-running", &o.quit_running,
          "ask every running copy of Corvane Station to quit, as Quit in its tray does, wait for them, then exit "
          "(the installer runs this before it replaces or removes the program)");
  fs.Bool("tray", &o.tray, "run with no console window: a tray icon and a corner card that never takes focus");
  fs.Bool("card", &o.card, "with --tray, show the native corner card");
  fs.String("log-file", &o.log_file, "write the console log here as well (default in tray mode: per-user app dir)");
}

}  // namespace

std::string defaultStation() {
  auto host = base::Hostname();
  if (!host || host->empty()) return "unknown-station";
  return *host;
}

namespace {

// The defaults that depend on the machine and the build.
Options defaults(bool guiBuild) {
  Options o;
  o.station = defaultStation();
  // Set before parsing, so --tray=false still turns the tray off in the desktop build.
  o.tray = guiBuild;
  return o;
}

}  // namespace

base::Expected<CommandLine> ParseCommandLine(const std::vector<std::string>& args, bool guiBuild) {
  CommandLine cl{defaults(guiBuild), {}};
  base::FlagSet fs{std::string(kProgram)};
  defineFlags(fs, cl.opts);
  // The parser's error goes back unchanged, so the caller can tell a request for help (ErrHelp)
  // from a bad flag (ErrBadFlag).
  if (auto st = fs.Parse(args); !st) return base::Fail(st.error());
  // A word that is no flag ends the flags: whatever it was meant to say,
  // and every flag after it, would be ignored in silence.
  if (!fs.Rest().empty()) {
    // Only the first leftover word is named: "--sim false --release" complains about "false".
    return base::Fail(
        base::Error(base::ErrBadFlag)
            .Rewrite(fmt::format("argument {} is not a flag (flags begin with -), so it means nothing here",
                                 base::Quote(fs.Rest().front()))));
  }
  // Kept apart from the values because they cannot tell the same story: --baud=9600 equals the
  // default, yet "baud" counts as given.
  cl.given = fs.Given();
  // Values no request could carry, refused in the parser's own words. The
  // key is never shown.
  if (auto why = APIKeyProblem(cl.opts.apiKey)) {
    return base::Fail(
        base::Error(base::ErrBadFlag).Rewrite(fmt::format("invalid value for flag -api-key: {}", why->message())));
  }
  // An empty endpoint skips the check, so --endpoint= is accepted here. The default goes through
  // it like a typed value and has to pass too.
  if (!cl.opts.endpoint.empty()) {
    if (auto st = binding::CheckEndpoint(cl.opts.endpoint); !st) {
      return base::Fail(base::Error(base::ErrBadFlag)
                            .Rewrite(fmt::format("invalid value {} for flag -endpoint: {}",
                                                 base::Quote(cl.opts.endpoint), st.error().message())));
    }
  }
  return cl;
}

// An empty key, which is the default, passes, and nothing is said about length or form. A bearer
// key travels in an HTTP header, where a line break would end the header and start another.
std::optional<base::Error> APIKeyProblem(std::string_view key) {
  if (base::HasControlCharacter(key)) {
    return base::Error::Msg("the key has a line break or another control character in it, which no key has");
  }
  return std::nullopt;
}

// Works on fresh defaults, so the text shows this machine's and this build's values, never parsed
// ones. guiBuild changes the text through the default of the tray flag.
std::string UsageText(bool guiBuild) {
  Options o = defaults(guiBuild);
  base::FlagSet fs{std::string(kProgram)};
  defineFlags(fs, o);
  return fs.Usage();
}

}  // namespace agent
