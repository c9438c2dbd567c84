// Blank-chip mode: each fill label claims a fresh serial, which is written
// onto the blank chip on the reader, proved by reading it back, and only
// then bound to the fill. Also the opening of the station's one chip session
// and the operator's text for a chip error, which the release sessions use
// too.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "binding/client.h"
#include "classify/classify.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/stationflow.h"
#include "nfc/tag.h"
#include "scanner/source.h"
#include "serials/provider.h"

namespace agent {

inline constexpr base::Duration kDefaultChipTimeout = std::chrono::seconds(60);

// The chip session on the PC/SC reader whose name contains readerHint (the
// first reader when empty), or on the simulated reader with sim. With sim and
// a simSerial the simulated chip starts out carrying that serial's URL.
// Nothing is connected here; the simulated reader is always present. ctx
// ends the pre-encoding.
base::Expected<std::shared_ptr<nfc::Tag>> openTag(const base::Context& ctx, bool sim, const std::string& readerHint,
                                                  const std::string& urlPrefix, const std::string& simSerial);

// What blank-chip mode works with. flow may be null (no station flow).
struct BlankConfig {
  Screen& screen;  // the do-nothing one without a station screen
  ReaderFlags& reader;
  binding::Client& client;
  serials::Provider& serials;
  nfc::Tag& tag;
  std::string station;
  base::Duration chipTimeout = kDefaultChipTimeout;
  bool sim = false;
  stationFlow* flow = nullptr;
};

// What blank-chip mode carries from one fill to the next.
struct BlankMemory {
  // The URL of the last verified write: the chip that carries it is the vial
  // this station linked last.
  std::string last_url;
  // A serial claimed for a fill that was refused before anything was
  // written: the next fill writes it instead of claiming another.
  std::optional<serials::Claimed> kept;
};

// Handles the source's scans one at a time until its stream ends (or ctx has
// ended).
void runBlankMode(const base::Context& ctx, scanner::Source& source, const BlankConfig& cfg);

// One fill: claim, wait for the chip, refuse stacked chips, refuse a chip
// that is still linked, write and verify, bind. Every outcome is logged and
// shown on the station screen; nothing is bound that was not verified on the
// chip.
void encodeAndBind(const base::Context& ctx, const BlankConfig& cfg, const classify::FillData& fill,
                   BlankMemory& memory);

// The one-line operator text for a chip error.
std::string operatorMessage(const base::Error& err);

// The scan as a log line shows it: at most 48 bytes, then "..." when cut.
std::string cutScan(std::string_view scan);

}  // namespace agent
