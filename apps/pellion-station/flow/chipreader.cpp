// The chip reader as the station flow's sessions use it.
#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "flow/session.h"
#include "nfc/errors.h"
#include "nfc/hex.h"
#include "serialcode/serialcode.h"

namespace agent {

// Waits for a chip, reads and checks its serial, notices when the vial leaves, and confirms just
// before a change that the same chip is still there. All of this goes through the one session in
// tag_, which must be set for everything except closeTag. Checks that need a fresh answer close
// that session first, so that the reader is asked again. Refusals are stuck to vial_ for the
// operator, while the return value only tells the caller whether to go on.
void ChipReader::closeTag() {
  if (tag_) (void)tag_->Close();
}

bool ChipReader::awaitChipWith(const base::Context& ctx, const std::function<void(const base::Error&)>& onReaderError) {
  std::optional<std::string> reported;
  while (!ctx.Done()) {
    auto st = tag_->WaitForCard(ctx, timings_.wait);
    if (st) {
      health_.noteReader(st);
      return true;
    }
    // A cancelled wait can also come back as an error, so this check comes first and keeps a
    // shutdown from being reported as reader trouble.
    if (ctx.Done()) break;
    // An empty reader is the normal case here: wait again at once, with no report and no retry
    // pause.
    if (st.error().Is(nfc::ErrNoChip)) continue;
    health_.noteReaderDown();
    // A reader that keeps failing the same way is reported once, not every
    // few seconds for as long as it stays unplugged.
    if (!reported || *reported != st.error().message()) {
      base::Logf("chip", "reader: {}", st.error());
      if (onReaderError) onReaderError(st.error());
      // Only the latest message is kept, so failures A, A, B, A are reported three times: A, B,
      // then A again.
      reported = st.error().message();
    }
    closeTag();
    if (!sleepCtx(ctx, timings_.retry)) break;
  }
  return false;
}

bool ChipReader::awaitChip(const base::Context& ctx) {
  return awaitChipWith(ctx, [this](const base::Error& err) {
    station::Vial v;
    v.step = station::VialStep::Result;
    v.title = "The reader is not answering";
    v.message = uiMessage(err);
    v.tone = station::Tone::Bad;
    vial_.stick(std::move(v));
  });
}

// Any failed wait ends this, a reader fault included, and the caller is not told which; awaitLift
// is the stricter form.
void ChipReader::settle(const base::Context& ctx) {
  while (!ctx.Done()) {
    closeTag();
    if (!tag_->WaitForCard(ctx, timings_.wait)) break;
    // Still there: look again shortly rather than reconnecting to the chip
    // back to back for as long as the vial sits on the reader.
    if (!sleepCtx(ctx, timings_.settle_pause)) break;
  }
}

bool ChipReader::readerClear(const base::Context& ctx) {
  // A session left open from before would answer for a chip that has gone.
  closeTag();
  auto st = tag_->WaitForCard(ctx, base::Duration::zero());
  // Clear means the reader positively said there is no chip; a reader fault gives false, just as a
  // chip does.
  return !st && st.error().Is(nfc::ErrNoChip);
}

bool ChipReader::awaitLift(const base::Context& ctx) {
  while (!ctx.Done()) {
    closeTag();
    auto st = tag_->WaitForCard(ctx, timings_.wait);
    if (!st && st.error().Is(nfc::ErrNoChip)) return true;
    // A chip still present is looked at again after settle_pause, while a reader fault waits out
    // retry and never counts as a lift.
    if (!sleepCtx(ctx, st ? timings_.settle_pause : timings_.retry)) break;
  }
  return false;
}

// Returns the normalized serial, or an empty string when the read failed, the serial was refused
// or ctx was cancelled. Only cancellation during a failed read leaves the screen untouched.
std::string ChipReader::readChip(const base::Context& ctx) {
  auto read = tag_->ReadSerial(ctx);
  if (!read) {
    if (!ctx.Done()) refuseChip(read.error());
    return "";
  }
  std::string serial = serialcode::Normalize(*read);
  if (auto valid = serialcode::Validate(serial); !valid) {
    base::Logf("chip", "REFUSED unreadable serial {}: {}", base::Quote(serial), valid.error());
    station::Vial v;
    v.step = station::VialStep::Result;
    v.title = "That chip did not read cleanly";
    v.message = fmt::format(
        "It read as {}, which is not an Corvane serial. Lift the vial, wipe the chip and the reader, and place it "
        "again. Nothing was changed.",
        base::Quote(serial));
    v.tone = station::Tone::Bad;
    vial_.stick(std::move(v));
    return "";
  }
  base::Logf("chip", "serial={}", serial);
  ui_.TouchMode();
  return serial;
}

// The text promises that nothing was changed, so call this only before anything has been written
// or released.
void ChipReader::refuseChip(const base::Error& err) {
  base::Logf("chip", "REFUSED: {}", err);
  station::Vial v;
  v.step = station::VialStep::Result;
  v.title = err.Is(nfc::ErrMultipleChips) ? "Two chips detected, remove the old label" : "That chip could not be read";
  v.message = uiMessage(err) + " Nothing was changed.";
  v.tone = station::Tone::Bad;
  vial_.stick(std::move(v));
}

// Says only that some chip answers; sameChipStill tells whether it is the expected one.
bool ChipReader::chipStillThere(const base::Context& ctx) {
  closeTag();
  return tag_->WaitForCard(ctx, timings_.wait).has_value();
}

// Pass serial in normalized form, as readChip returns it, because the fresh read is normalized
// before the two are compared.
bool ChipReader::sameChipStill(const base::Context& ctx, const std::string& serial, const nfc::Bytes& uid) {
  closeTag();
  auto now = tag_->UID(ctx);
  // A failed UID becomes the error of read, so one branch handles both failures and now is
  // dereferenced further down only when it holds a value.
  base::Expected<std::string> read = now ? tag_->ReadSerial(ctx) : base::Fail(now.error());
  if (!read) {
    const base::Error& err = read.error();
    if (err.Is(nfc::ErrNoChip)) {
      base::Logf("release", "REFUSED serial={}: the vial left the reader before it was changed", serial);
      vial_.stick(vialResult(serial, "The vial left the reader",
                             "Serial " + serial +
                                 " was not changed: the station checks the chip again just before it acts, and it was "
                                 "gone. Place the vial on the reader again and choose once more. Nothing was changed.",
                             station::Tone::Bad));
    } else {
      refuseChip(err);
    }
    return false;
  }
  std::string serialNow = serialcode::Normalize(*read);
  // Two chips can carry the same serial, so the uid must match as well.
  if (serialNow != serial || *now != uid) {
    base::Logf("release", "REFUSED: reader now holds {} uid={}, expected {} uid={}", base::Quote(serialNow),
               nfc::Hex(*now), serial, nfc::Hex(uid));
    vial_.stick(vialResult(serial, "A different chip is on the reader",
                           "The chip on the reader now is not the one the station read as " + serial +
                               ", so nothing was changed. Put that vial back on the reader, or lift this one and "
                               "place the vial you mean, then choose again.",
                           station::Tone::Bad));
    return false;
  }
  return true;
}

}  // namespace agent
