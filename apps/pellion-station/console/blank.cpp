/*
 * Runs the station's blank-chip mode: each fill label scanned gets a serial, which is written to
 * the chip on the reader and then submitted as a pair with the fill. runBlankMode takes scans one
 * at a time and passes a fill to encodeAndBind, which claims the serial, waits for a single chip,
 * checks what it already carries, writes it and hands the pair over. BlankMemory links one fill to
 * the next, holding the last URL written and a serial left unused by a refusal. Once a serial is
 * claimed, a stop counts it as spent, except when the chip is refused for its existing link,
 * before anything was written.
 */
#include "console/blank.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "base/time.h"
#include "flow/health.h"
#include "flow/screen.h"
#include "flow/submit.h"
#include "nfc/log.h"
#include "nfc/memory_transport.h"
#include "nfc/pcsc.h"
#include "serialcode/serialcode.h"

namespace agent {
namespace {

constexpr std::size_t kScanShown = 48;

// The operator's line and the screen's text when a fill stops after its
// serial was claimed: the serial is spent either way.
void spent(const base::Error& err, const std::string& serial) {
  base::Logf("chip", "{} — serial={} spent, discard it and rescan the fill", operatorMessage(err), serial);
}

std::string spentScreen(const base::Error& err, const std::string& serial) {
  return fmt::format("{} Serial {} is spent: discard that chip and scan the fill label again.", uiMessage(err), serial);
}

// A failure to release is only logged, because the outcome of the fill is already settled by the
// time this runs.
void closeAfterFill(nfc::Tag& tag) {
  if (auto st = tag.Close(); !st) base::Logf("chip", "releasing the reader: {}", st.error());
}

// Why the chip on the reader, which carries url, must not be written over,
// or nothing when it may be. Only a URL under this station's prefix is asked
// about: the chip this station wrote last is still linked (unless the cloud
// says its serial is free and no request waits in the offline queue), and so
// is any chip whose serial the cloud has bound or the offline queue still
// names. One lookup.
std::optional<std::string> stillLinked(const base::Context& ctx, const BlankConfig& cfg, const BlankMemory& memory,
                                       const std::string& url) {
  auto carried = cfg.tag.SerialFor(url);
  if (!carried) return std::nullopt;
  // An empty last_url means nothing has been written since the start, so it must not match.
  const bool last = !memory.last_url.empty() && url == memory.last_url;
  const std::string serial = serialcode::Normalize(*carried);
  // With no usable serial there is nothing to ask the cloud about, so only this station's own
  // memory can speak against overwriting.
  if (!serialcode::Validate(serial)) {
    if (last) return "it is the vial this station linked last";
    return std::nullopt;
  }
  auto found = cfg.client.Lookup(ctx, serial);
  if (found) return fmt::format("the cloud has serial {} linked to rx={}", serial, found->rx_number);
  const base::Error& err = found.error();
  // Both answers mean that the cloud has no binding for the serial. They part again below, where
  // for the last chip written only ErrNotBound can lead to overwriting.
  const bool free = err.Is(binding::ErrNotBound) || err.Is(binding::ErrNotInRegistry);
  if (!free) base::Logf("chip", "could not ask the cloud about serial={}: {}", serial, err);
  // A binding (or release) of this chip's serial still waits to be sent: the
  // cloud's answer is not the last word on it, even when this station no
  // longer remembers writing it (a restart).
  if (!last) {
    if (!cfg.client.QueuedAhead(serial)) return std::nullopt;
    return fmt::format("the offline queue still holds a request about serial {} that the cloud has not had", serial);
  }
  if (err.Is(binding::ErrNotBound)) {
    // Released since, unless its binding still waits to be sent.
    if (cfg.client.PendingCount() == 0) return std::nullopt;
    return "it is the vial this station linked last and the offline queue still holds requests to send";
  }
  if (free) return fmt::format("it is the vial this station linked last and the cloud does not know serial {}", serial);
  // Left over for the last chip is a lookup that failed for some other reason. The chip is then
  // presumed still linked, since it may simply not have been lifted off.
  return "it is the vial this station linked last and the cloud could not be asked";
}

}  // namespace

// Keeps a long unknown scan from flooding the log: 48 bytes come back whole, while 49 become the
// first 48 plus three dots.
std::string cutScan(std::string_view scan) {
  if (scan.size() <= kScanShown) return std::string(scan);
  return std::string(scan.substr(0, kScanShown)) + "...";
}

std::string operatorMessage(const base::Error& err) {
  struct Row {
    const base::ErrorKind& kind;
    std::string_view text;
  };
  static const Row rows[] = {
      {nfc::ErrMultipleChips, "MORE THAN ONE CHIP ON THE READER — peel the old label off the vial"},
      {nfc::ErrStackCheckUnsupported, "this reader cannot check for stacked chips — use the ACR1252U or the ACR122U"},
      {nfc::ErrSessionLost,
       "the reader stopped talking to the chip after the stacked-chip check: lift the vial off and place it again"},
      {nfc::ErrHeldChipUnheard, "the reader could not hear this chip; lift the vial and place it again"},
      {nfc::ErrForeignChip, "that chip is not an Corvane tag"},
      {nfc::ErrNoURIRecord, "chip is blank — it has no Corvane serial encoded on it"},
      {nfc::ErrNoReader, "no NFC reader found — plug the ACR1252U or ACR122U into a USB port"},
      {nfc::ErrNoChip, "no chip on the reader"},
      {nfc::ErrChipRemoved, "chip was moved off the reader mid-operation — hold the vial still"},
      {nfc::ErrChipChanged, "a different chip landed on the reader mid-write"},
      {nfc::ErrVerifyMismatch, "chip did not read back what was written — discard it"},
      {nfc::ErrCapacity, "URL is too long for this chip"},
      {base::ErrCanceled, "shutting down"},
  };
  // The first matching row wins, so if an error can match two kinds, the row placed higher decides
  // the wording.
  for (const Row& r : rows) {
    if (err.Is(r.kind)) return std::string(r.text);
  }
  // The fallback leaves out the raw error text, so a caller that needs the detail has to log err
  // itself, as the write failure in encodeAndBind does.
  return "the NFC reader or the chip did not answer as expected — check that the reader's USB cable is plugged in "
         "and its light is on, then lift the vial and place it again";
}

base::Expected<std::shared_ptr<nfc::Tag>> openTag(const base::Context& ctx, bool sim, const std::string& readerHint,
                                                  const std::string& urlPrefix, const std::string& simSerial) {
  // Set before the transport and the tag are made, so that messages from their setup reach the log
  // too.
  nfc::SetLogf([](const std::string& message) { base::LogTagged("nfc", message); });
  std::shared_ptr<nfc::Transport> transport;
  if (sim) {
    transport = nfc::NewSimulatedReader();
  } else {
    transport = std::make_shared<nfc::PCSCTransport>(readerHint);
  }
  nfc::Config cfg;
  cfg.Transport = std::move(transport);
  cfg.URLPrefix = urlPrefix;
  auto made = nfc::New(std::move(cfg));
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<nfc::Tag> tag = std::move(*made);
  // Puts simSerial on the simulated chip so that the first fill meets one that is already encoded.
  // The session is closed afterwards, and a failure in either step means no tag is returned. With
  // a real reader simSerial is ignored.
  if (sim && !simSerial.empty()) {
    if (auto w = tag->WriteVerified(ctx, simSerial); !w) {
      return std::unexpected(w.error().Wrapf("pre-encoding the simulated chip with {}", simSerial));
    }
    if (auto st = tag->Close(); !st) return std::unexpected(st.error());
  }
  return tag;
}

void runBlankMode(const base::Context& ctx, scanner::Source& source, const BlankConfig& cfg) {
  base::Logf("start", "blank-chip mode: scan a fill QR, then place a blank chip on the reader");
  base::Logf("start", "ledger={} block_remaining={} chip_timeout={} nfc_sim={}", cfg.serials.LedgerFile(),
             cfg.serials.BlockRemaining(), base::FormatDuration(cfg.chipTimeout), cfg.sim);
  cfg.screen.uiReady();
  station::Server& ui = cfg.screen.server();
  // Lives only as long as this call, so a restart forgets both the last chip and a kept serial.
  BlankMemory memory;
  // A scan that comes in after shutdown began is not started: the fill
  // would only be claimed and then stopped.
  while (!ctx.Done()) {
    std::optional<std::string> line = source.Scans().Receive();
    if (!line) break;
    classify::Scan scan = classify::Classify(*line);
    // Comes first because a scan that something else is waiting for must not also start a new fill
    // here.
    if (armedScan(cfg.screen, cfg.flow, scan.kind, scan.serial, scan.fill)) continue;
    switch (scan.kind) {
      case classify::Kind::Fill: {
        const classify::FillData& fill = *scan.fill;
        base::Logf("scan", "fill rx={} ndc={}", base::LogText(fill.RxNumber), base::LogText(fill.NDC));
        // Offered before ClaimFill, so a fill that belongs to a waiting relink uses up no serial.
        // flow may be null.
        if (cfg.flow != nullptr && cfg.flow->OfferFill(fill)) {
          base::Logf("scan", "fill rx={} handed to the relink waiting on the station screen",
                     base::LogText(fill.RxNumber));
          break;
        }
        // A successful claim must be matched by ReleaseFill below. encodeAndBind handles its
        // failures itself and returns normally, so a new early exit between the two would have to
        // release as well.
        if (!ui.ClaimFill()) {
          const station::WorkMode mode = ui.WorkMode();
          base::Logf("skip", "fill rx={} not taken: the station is in {} mode", base::LogText(fill.RxNumber),
                     station::ModeName(mode));
          cfg.screen.uiHeldOff(fill, mode);
          break;
        }
        cfg.screen.uiFillCaptured(fill, "");
        encodeAndBind(ctx, cfg, fill, memory);
        ui.ReleaseFill();
        break;
      }
      case classify::Kind::Serial:
        base::Logf("skip", "serial={} ignored in blank-chip mode", scan.serial);
        break;
      default:
        base::Logf("skip", "unknown scan {}", base::Quote(cutScan(*line)));
        break;
    }
  }
}

void encodeAndBind(const base::Context& ctx, const BlankConfig& cfg, const classify::FillData& fill,
                   BlankMemory& memory) {
  // Taking the serial out of memory at once means it cannot be used for two fills; only the
  // refusal of a linked chip puts it back.
  std::optional<serials::Claimed> kept = std::exchange(memory.kept, std::nullopt);
  if (kept) {
    base::Logf("claim", "serial={} kept from a refused fill that wrote nothing", kept->serial);
  }
  base::Expected<serials::Claimed> claimed = kept ? base::Expected<serials::Claimed>(*kept) : cfg.serials.Claim(ctx);
  if (!claimed) {
    const base::Error& err = claimed.error();
    base::Logf("claim", "no serial for rx={}: {}", base::LogText(fill.RxNumber), err);
    if (err.Is(serials::ErrKeyRejected)) {
      base::Logf("auth", "claim endpoint rejected the API key — check pellion-agent.json");
    } else if (err.Is(serials::ErrBlockExhausted)) {
      base::Logf("claim", "refill serial_block in pellion-agent.json, or get the station back online");
    }
    cfg.screen.uiStopped(station::FillState::WriteFailed, "", uiClaimMessage(err), {}, fill);
    return;
  }
  const std::string serial = claimed->serial;
  // A kept serial was logged, and its source shown as the cloud state, when it was first claimed;
  // repeating that would report an old claim as news.
  if (!kept) {
    base::Logf("claim", "serial={} source={} block_remaining={}", serial, serials::SourceName(claimed->source),
               cfg.serials.BlockRemaining());
    cfg.screen.server().SetCloud(claimed->source == serials::Source::Server);
  }

  nfc::Tag& tag = cfg.tag;
  base::Logf("chip", "place a blank chip on the reader (waiting up to {})", base::FormatDuration(cfg.chipTimeout));
  auto present = tag.WaitForCard(ctx, cfg.chipTimeout);
  // Told of success as well as failure, so the reader's state can recover after an earlier error.
  cfg.reader.noteReader(present);
  if (!present) {
    spent(present.error(), serial);
    cfg.screen.uiStopped(station::FillState::NoChip, serial, spentScreen(present.error(), serial), {}, fill);
    // A reader that failed is reconnected from scratch for the next fill.
    (void)tag.Close();
    return;
  }

  if (auto single = tag.EnsureSingleChip(ctx); !single) {
    const base::Error& err = single.error();
    base::Logf("chip", "REFUSED serial={}: {}", serial, err);
    spent(err, serial);
    // Only this kind gets the RefusedMulti state and the chip UIDs, as it is the one the operator
    // can cure by peeling off an old label.
    if (err.Is(nfc::ErrMultipleChips)) {
      cfg.screen.uiStopped(station::FillState::RefusedMulti, serial, spentScreen(err, serial), uiChipUIDs(err), fill);
    } else {
      cfg.screen.uiStopped(station::FillState::WriteFailed, serial, spentScreen(err, serial), {}, fill);
    }
    // The next vial, with its old label peeled off, is found by a fresh
    // connect rather than through this session.
    (void)tag.Close();
    return;
  }

  if (auto before = tag.ReadBack(ctx); before && !before->empty()) {
    if (auto why = stillLinked(ctx, cfg, memory, *before)) {
      // Nothing was written: the serial stays for the next fill.
      base::Logf("chip",
                 "REFUSED serial={}: this chip already carries {} and {} — lift the vial off the reader, or release "
                 "it first; serial={} kept for the next fill",
                 serial, base::LogText(*before), *why, serial);
      // The serial is passed empty because none is lost. Say the last vial, carrying A, is still
      // on the reader when the next fill claims B: the chip is refused, B goes into memory.kept,
      // and the following fill writes B without a new claim.
      cfg.screen.uiStopped(station::FillState::WriteFailed, "", uiLinkedChipMessage(), {}, fill);
      memory.kept = *claimed;
      // The next vial is found by a fresh connect.
      (void)tag.Close();
      return;
    }
    base::Logf("chip", "WARNING: this chip already carries {} — overwriting it (was the previous chip lifted?)",
               base::LogText(*before));
  }

  cfg.screen.uiWriting(fill, serial, station::FillStep::Write);
  auto written = tag.WriteVerified(ctx, serial);
  cfg.reader.noteReader(written ? base::Status() : base::Status(std::unexpected(written.error())));
  // From here the chip may be partly written, so the serial is spent even though the write failed,
  // and last_url keeps the previous chip.
  if (!written) {
    const base::Error& err = written.error();
    base::Logf("write", "FAILED serial={}: {} — set that chip aside and rescan the fill ({})", serial,
               operatorMessage(err), err);
    cfg.screen.uiStopped(station::FillState::WriteFailed, serial, spentScreen(err, serial), uiChipUIDs(err), fill);
    closeAfterFill(tag);
    return;
  }
  base::Logf("write", "ok serial={} url={}", serial, *written);
  // Remembered before the pair is submitted, so that a vial left on the reader is recognised at
  // the next fill even if the cloud has not had its binding yet.
  memory.last_url = *written;
  cfg.screen.uiWriting(fill, serial, station::FillStep::Link);
  // The chip is finished with, so the reader is released before submitting and is not held while
  // the request is dealt with.
  closeAfterFill(tag);

  pairing::Pair pair;
  pair.Serial = serial;
  pair.Fill = fill;
  pair.PairedAt = base::Now();
  submitPair(cfg.screen, cfg.client, cfg.station, pair, LinkedBy::WrittenChip);
}

}  // namespace agent
