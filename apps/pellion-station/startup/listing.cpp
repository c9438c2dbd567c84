/*
 * Prints serial ports, PC/SC readers or binding reasons to standard output, one per line; a failed
 * lookup is logged and returns 1, while an empty port or reader list prints a notice and returns
 * 0.
 */
#include "startup/listing.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "binding/reason.h"
#include "nfc/pcsc.h"
#include "nfc/tag.h"
#include "scanner/port_source.h"

namespace agent {
namespace {

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int printPorts() {
  auto ports = scanner::ListPorts();
  if (!ports) {
    base::LogPlain(fmt::format("list ports: {}", ports.error()));
    return 1;
  }
  if (ports->empty()) printLine("no serial ports found");
  for (const auto& p : *ports) printLine(p);
  std::fflush(stdout);
  return 0;
}

int printReaders() {
  auto readers = nfc::ListReaders();
  if (!readers) {
    base::LogPlain(fmt::format("list readers: {}", readers.error()));
    return 1;
  }
  if (readers->empty()) printLine("no PC/SC readers found — is the ACR1252U (or ACR122U) plugged in?");
  for (const auto& r : *readers) printLine(fmt::format("{}  [{} driver]", r, nfc::DriverModelFor(r)));
  std::fflush(stdout);
  return 0;
}

int printReasons() {
  // Codes are padded to 18 columns so the labels line up; a longer code pushes its own label to
  // the right.
  for (const auto& r : binding::AllReasons()) printLine(fmt::format("{:<18} {}", binding::ReasonCode(r), binding::ReasonLabel(r)));
  std::fflush(stdout);
  return 0;
}

}  // namespace agent
