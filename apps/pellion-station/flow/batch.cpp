// The batch void: every chip laid on the reader while the Batch Void screen
// is open is retired under the one reason the batch started with, a row per
// vial, and a summary when the screen is left.
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "binding/client.h"
#include "binding/reason.h"
#include "flow/batch.h"
#include "flow/stationflow.h"
#include "flow/unbind.h"

namespace agent {
namespace {

constexpr std::string_view kBatchStarted =
    "Every vial you place on the reader is retired for good, under the reason above. Use this for will-call cleanup "
    "where the labels have already been destroyed. The chips are not reusable afterwards.";
constexpr std::string_view kLiftFirst = "Lift the vial on the reader; the batch retires only vials placed from now on";

}  // namespace

std::string batchSummary(const station::Batch& b) {
  const std::int64_t retired = b.voided + b.queued;
  if (retired == 0 && b.failed == 0) return "Nothing was retired in this batch.";
  std::string out = fmt::format(
      "{} retired under {}. Put every chip in the HIPAA trash with its label. A retired serial is never issued to "
      "another vial.",
      retired == 1 ? std::string("1 chip") : fmt::format("{} chips", retired), b.reason_label);
  if (b.queued == 1) {
    out += " 1 of them is saved on this station and goes up when the connection is back.";
  } else if (b.queued > 1) {
    out += fmt::format(" {} of them are saved on this station and go up when the connection is back.", b.queued);
  }
  if (b.failed == 1) {
    out += " 1 was not retired and is listed below. Set that vial aside for the pharmacist.";
  } else if (b.failed > 1) {
    out +=
        fmt::format(" {} were not retired and are listed below. Set those vials aside for the pharmacist.", b.failed);
  }
  return out;
}

void batchSession::run(const base::Context& ctx, const base::Expected<binding::Reason>& reason) {
  if (!reason) {
    base::Logf("batch", "refused: {}", reason.error());
    station::Batch refused;
    refused.message = "That is not a reason this station knows. Pick one from the list and start the batch again.";
    p_.ui.PublishBatch(std::move(refused));
    return;
  }

  station::Batch b;
  b.running = true;
  b.reason = binding::ReasonCode(*reason);
  b.reason_label = binding::ReasonLabel(*reason);
  b.message = std::string(kBatchStarted);
  // The vial on the reader when the batch starts was placed for something
  // else, often the fill just linked: retiring it would void a fresh link
  // for good. It is left alone, and the batch reads nothing until it has
  // gone; placed again after that, it is one of the batch's. A reader that
  // cannot tell is not taken for a clear one: the batch waits until it
  // answers that no chip is there.
  const bool onReader = !p_.chip.readerClear(ctx);
  if (onReader) {
    b.lift = true;
    b.message = std::string(kLiftFirst);
  }
  p_.ui.PublishBatch(b);
  base::Logf("start", "BATCH VOID mode: every chip read is retired permanently, reason={}", b.reason);
  const bool reading = !onReader || waitForLift(ctx, b);

  // A vial laid down twice is handled once.
  std::unordered_set<std::string> seen;
  while (reading && !ctx.Done()) {
    if (!p_.chip.awaitChip(ctx)) break;
    std::string serial = p_.chip.readChip(ctx);
    if (!serial.empty()) {
      if (seen.contains(serial)) {
        b.message = "Serial " + serial + " is already in this batch. Lift the vial and place the next one.";
      } else {
        seen.insert(serial);
        voidOne(ctx, b, serial, *reason);
      }
      p_.ui.PublishBatch(b);
    }
    p_.chip.settle(ctx);
  }
  p_.chip.closeTag();
  finishBatch(b);
}

bool batchSession::waitForLift(const base::Context& ctx, station::Batch& b) {
  base::Logf("batch", "a vial was on the reader when the batch started: it is left as it is until it is lifted");
  if (!p_.chip.awaitLift(ctx)) return false;
  base::Logf("batch", "the vial was lifted: the batch reads the vials placed from now on");
  b.lift = false;
  b.message = std::string(kBatchStarted);
  p_.ui.PublishBatch(b);
  return true;
}

void batchSession::voidOne(const base::Context& ctx, station::Batch& b, const std::string& serial,
                           const binding::Reason& reason) {
  station::BatchRow row;
  row.serial = serial;
  row.ts = base::FormatRFC3339(base::Now());

  if (!p_.client) {
    base::Logf("void", "FAILED serial={}: no cloud endpoint on this station", serial);
    failBatch(b, "This station is not connected to the cloud, so nothing was retired.", std::move(row));
    return;
  }

  Looked found = lookUp(ctx, *p_.client, serial);
  switch (found.kind) {
    case LookedKind::Ended:
      // The batch was ended while the cloud was asked: this vial is left as
      // it was, with no row and nothing sent.
      return;
    case LookedKind::NotInRegistry:
      failBatch(b, "This chip is not Corvane stock, so there is nothing to retire. Set it aside.", std::move(row));
      return;
    case LookedKind::NotBound:
      failBatch(b, "This chip is already free, so there is nothing to retire. Set it aside for the pharmacist.",
                std::move(row));
      return;
    case LookedKind::KeyRejected:
      failBatch(b,
                "The cloud would not accept this station's key. Nothing was changed. Ask the pharmacist to check "
                "api_key in pellion-agent.json.",
                std::move(row));
      return;
    case LookedKind::Offline:
      p_.ui.SetCloud(false);
      break;
    case LookedKind::Bound:
      row.rx = found.binding->rx_number;
      break;
  }
  // An answer that came in as the batch was ended retires nothing either.
  if (ctx.Done()) return;

  // The flow's own context, not the session's: a void once sent is carried
  // through even if the batch ends meanwhile, and is never queued because
  // the screen was left.
  UnlinkReport rep = p_.unlinks.unlink({.asked = UnlinkAsked::Batch,
                                        .mode = UnlinkMode::Void,
                                        .serial = serial,
                                        .reason = reason,
                                        .ok_suffix = fmt::format(" ({} voided)", b.voided + 1)});
  // A void that could be neither sent nor written to the queue retired
  // nothing: it is a failed row, never a queued one.
  if (!stands(rep.result)) {
    failBatch(b, rep.batch_row, std::move(row));
    return;
  }
  if (confirmed(rep.result)) {
    ++b.voided;
  } else {
    ++b.queued;
  }
  row.status = rep.batch_status;
  row.message = rep.batch_row;
  b.message = rep.batch_message;
  b.rows.push_back(std::move(row));
  p_.ui.TouchMode();
}

void batchSession::failBatch(station::Batch& b, const std::string& message, station::BatchRow row) {
  ++b.failed;
  row.status = station::BatchStatus::Failed;
  row.message = message;
  b.message = "Serial " + row.serial + ": " + message;
  b.rows.push_back(std::move(row));
  p_.ui.TouchMode();
}

void batchSession::finishBatch(station::Batch& b) {
  b.running = false;
  b.done = true;
  b.lift = false;
  b.message = batchSummary(b);
  base::Logf("stop", "batch void: voided={} queued={} failed={}", b.voided, b.queued, b.failed);
  p_.ui.PublishBatch(b);
}

}  // namespace agent
