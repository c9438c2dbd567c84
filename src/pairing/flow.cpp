/*
 * Turns raw scan lines into engine calls, and turns what the engine answers and queues into log
 * lines and hook calls. Run handles scans on its caller's thread: a line is classified, offered to
 * armedScan, then fed to the engine. Pairs, duplicates and expiries come back through the engine's
 * queues to three consumers, so hooks may run on different threads at the same time. Shutdown has
 * one order: close the engine, then join the consumers.
 */
#include "pairing/flow.h"

#include "base/log.h"
#include "base/quote.h"

namespace pairing {
namespace {

base::Duration clampLogged(base::Duration given) {
  auto [d, adjusted] = Clamp(given);
  if (adjusted) {
    base::Logf("start", "expiry {} is outside the safe window ({} to {}) — using {}", base::FormatDuration(given),
               base::FormatDuration(kMinExpiry), base::FormatDuration(kMaxExpiry), base::FormatDuration(d));
  }
  return d;
}

}  // namespace

TwoScanFlow::TwoScanFlow(base::Duration expiry, Hooks hooks, NowFunc now, AfterFunc after)
    : hooks_(std::move(hooks)), engine_(clampLogged(expiry), std::move(now), std::move(after)) {
  // Reads the expiry back from the engine, so the line shows the clamped value; a warning from
  // clampLogged comes before it.
  base::Logf("start", "one fill label at a time; {} to scan its sticker, then it clears itself",
             base::FormatDuration(engine_.Expiry()));
}

TwoScanFlow::~TwoScanFlow() {
  // Close comes first because it ends the consumers' Receive loops; Join would otherwise wait for
  // them without end. After Run this Close returns at once.
  engine_.Close();
  consumers_.Join();
}

bool TwoScanFlow::CancelPending() {
  if (!engine_.Cancel()) return false;
  base::Logf("scan", "pending fill label cancelled — nothing was linked and nothing was used up");
  if (hooks_.uiReady) hooks_.uiReady();
  return true;
}

void TwoScanFlow::Run(base::Channel<std::string>& scans) {
  consumers_.Go([this](const base::Context&) { consumePairs(); });
  consumers_.Go([this](const base::Context&) { consumeDupes(); });
  consumers_.Go([this](const base::Context&) { consumeExpiries(); });
  if (hooks_.uiReady) hooks_.uiReady();
  while (auto line = scans.Receive()) handle(*line);
  engine_.Close();
  consumers_.Join();
}

void TwoScanFlow::handle(const std::string& line) {
  classify::Scan scan = classify::Classify(line);
  if (hooks_.armedScan && hooks_.armedScan(scan)) return;
  switch (scan.kind) {
    case classify::Kind::Fill: {
      FeedResult r = engine_.Feed(scan);
      // Relies on Classify giving a Fill scan its data.
      const classify::FillData& fill = *scan.fill;
      if (r == FeedResult::Replaced) {
        base::Logf("scan", "fill rx={} ndc={} — replaced the previous label", base::LogText(fill.RxNumber),
                   base::LogText(fill.NDC));
      } else {
        base::Logf("scan", "fill rx={} ndc={}", base::LogText(fill.RxNumber), base::LogText(fill.NDC));
      }
      // Asked again because the label may have expired or been cancelled since Feed; the screen is
      // then not told of it.
      auto pending = engine_.Pending();
      if (pending && hooks_.uiFillPending)
        hooks_.uiFillPending(pending->Fill, r == FeedResult::Replaced, pending->Deadline);
      break;
    }
    case classify::Kind::Serial: {
      FeedResult r = engine_.Feed(scan);
      if (r == FeedResult::NoFill) {
        base::Logf("skip", "serial={} not taken: no fill label is pending", scan.serial);
        if (hooks_.uiOutOfOrder) hooks_.uiOutOfOrder();
      } else {
        // A duplicate gets its own line from the dupes consumer.
        base::Logf("scan", "serial={}", scan.serial);
      }
      break;
    }
    case classify::Kind::Unknown: {
      std::string shown = line;
      // Cut before quoting, so the limit counts scanned bytes: 49 become 48 and "...", while 48
      // stay whole.
      if (shown.size() > kUnknownScanLogMax) shown = shown.substr(0, kUnknownScanLogMax) + "...";
      base::Logf("skip", "unknown scan {}", base::Quote(shown));
      break;
    }
  }
}

void TwoScanFlow::consumePairs() {
  while (auto pair = engine_.Pairs().Receive()) {
    if (hooks_.submitPair) {
      hooks_.submitPair(*pair);
    } else {
      base::Logf("scan", "paired serial={} rx={} — not posted: no binding client in this program", pair->Serial,
                 base::LogText(pair->Fill.RxNumber));
    }
  }
}

void TwoScanFlow::consumeDupes() {
  while (auto serial = engine_.Dupes().Receive()) {
    base::Logf("dupe", "serial={} already paired this session", *serial);
  }
}

void TwoScanFlow::consumeExpiries() {
  while (auto fill = engine_.Expiries().Receive()) {
    // Gives the configured expiry, not a measured time. A new label may already be waiting when
    // this runs.
    base::Logf("scan", "pending fill label rx={} cleared after {} — nothing was linked and nothing was used up",
               base::LogText(fill->RxNumber), base::FormatDuration(engine_.Expiry()));
    if (hooks_.uiLabelExpired) hooks_.uiLabelExpired(*fill);
  }
}

}  // namespace pairing
