/*
 * Picks where scans come from and tells the log and the screen how that input is doing. A port
 * name wins over simulation, and with neither the caller gets ErrNoInput. The reporter goes into
 * the port's configuration before the source is made, so the source has it from its first state
 * change on.
 */
#include "run/source.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "flow/screen.h"
#include "scanner/stdin_source.h"

namespace agent {

scanner::StateFunc scannerStateReporter(Screen& screen, const std::string& port) {
  // The port name is copied, since the caller's string may be gone when a state arrives; the
  // screen is only referenced.
  return [&screen, port](scanner::PortState state, const std::optional<base::Error>& err) {
    switch (state) {
      case scanner::PortState::Waiting:
        base::Logf("scanner", "{} is not answering{} — checking again every {}", base::LogText(port),
                   base::ErrorNote(err, " (", ")"), base::FormatDuration(scanner::kDefaultRetryInterval));
        screen.uiScanner(
            station::ScannerState::Waiting, port,
            fmt::format("The scanner is not answering on {}. Check its USB cable, then scan the label again.", port));
        break;
      case scanner::PortState::Connected:
        base::Logf("scanner", "connected on {}", base::LogText(port));
        screen.uiScanner(station::ScannerState::Connected, port, "");
        break;
      // Closing goes to the log alone, so the screen keeps the last state shown.
      case scanner::PortState::Closed:
        base::Logf("scanner", "{} closed", base::LogText(port));
        break;
    }
  };
}

base::Expected<std::unique_ptr<scanner::Source>> openSource(Screen& screen, bool sim, const std::string& port,
                                                            int baud) {
  if (!port.empty()) {
    base::Logf("scanner", "reading {} at {} baud (waiting for it if it is not plugged in)", base::LogText(port), baud);
    scanner::Config cfg;
    cfg.Port = port;
    cfg.Baud = baud;
    cfg.RetryInterval = scanner::kDefaultRetryInterval;
    cfg.OnState = scannerStateReporter(screen, port);
    return std::unique_ptr<scanner::Source>(scanner::NewPortSource(std::move(cfg)));
  }
  // Standard input has no states to report, so the screen is told once, here.
  if (sim) {
    screen.uiScanner(station::ScannerState::Keyboard, "", "");
    return std::unique_ptr<scanner::Source>(scanner::NewStdinSource());
  }
  return base::Fail(ErrNoInput);
}

}  // namespace agent
