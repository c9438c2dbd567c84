/*
 * Judges from the results of a field sweep whether the chip held by the reader is alone, and waits
 * for that chip to answer again. sweepDecides and verdict both count through othersIn, so they
 * cannot disagree about a second chip. recoverHeldChip polls through the reader function it is
 * given, pausing with sleepCtx so that an ended context stops it. The time limits come from one
 * struct shared through checkTiming.
 */
#include "nfc/drivers.h"
#include "nfc/hex.h"
#include "nfc/log.h"

namespace nfc {

// Hands out a mutable reference without a lock, so change the values only while no check is
// running.
CheckTiming& checkTiming() {
  static CheckTiming timing;
  return timing;
}

base::Status sleepCtx(const base::Context& ctx, base::Duration d) {
  if (!ctx.WaitFor(d)) return {};
  // The fallback gives the failure an error even if the context reports none.
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

std::string ladderNames() {
  return fmt::format("{}, then {}, then {}", RecoveryText(Recovery::Reconnect), RecoveryText(Recovery::Unpower),
                     RecoveryText(Recovery::ResetCard));
}

base::Context cleanupContext() {
  // Starts from Background so that cleanup still gets its own time after the caller's context has
  // ended.
  return base::Context::WithTimeout(base::Context::Background(), checkTiming().cleanup);
}

bool contextEnded(const base::Context& ctx, const base::Error& err) {
  return ctx.Done() || err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded);
}

namespace {

// extra counts chips beyond those listed in seen. With held A, seen {A, B} and extra 1, the result
// lists B and has Count 2.
Field othersIn(const Bytes& held, const UIDSet& seen, int extra) {
  Field others{extra, {}};
  for (const Bytes& uid : seen) {
    if (uid != held) others.UIDs.push_back(uid);
  }
  others.Count += static_cast<int>(others.UIDs.size());
  return others;
}

}  // namespace

// False in just the case where verdict would return ErrHeldChipUnheard.
bool sweepDecides(const Bytes& held, const UIDSet& seen, int extra, bool heard) {
  return othersIn(held, seen, extra).Count > 0 || heard;
}

base::Status verdict(const Bytes& held, const UIDSet& seen, int extra, bool heard) {
  const Field others = othersIn(held, seen, extra);
  if (others.Count > 0) {
    return base::Fail(ErrMultipleChips, fmt::format("chip {} is on the reader and {} answered the field sweep",
                                                    Hex(held), others.String()));
  }
  // Once the field has been cycled every chip in it answers, the held one
  // included: a sweep after a reset that did not hear it cannot have heard a
  // second chip either. A sweep before the reset does not count: the chips
  // it missed may simply not have woken.
  if (!heard) {
    return base::Fail(ErrHeldChipUnheard,
                      fmt::format("chip {} never answered a sweep made after the field was reset, so the sweep "
                                  "cannot show that no other chip is there",
                                  Hex(held)));
  }
  Logf("single chip {} confirmed (held by reader, field sweep clear)", Hex(held));
  return {};
}

base::Status recoverHeldChip(const base::Context& ctx, const UIDReader& read_uid, const Bytes& held) {
  const auto deadline = base::Context::Clock::now() + checkTiming().window;
  for (;;) {
    auto uid = read_uid(ctx);
    if (uid) {
      if (*uid == held) return {};
      return base::Fail(ErrChipRemoved, fmt::format("the chip on the reader changed during the field check (was {}, "
                                                    "now {})",
                                                    Hex(held), Hex(*uid)));
    }
    const base::Error& err = uid.error();
    // Only a missing or removed chip is worth another try. The deadline is tested after a read, so
    // at least one read is made even with a zero window.
    if ((!err.Is(ErrNoChip) && !err.Is(ErrChipRemoved)) || base::Context::Clock::now() >= deadline) {
      return base::Fail(err);
    }
    if (auto st = sleepCtx(ctx, checkTiming().retry); !st) return st;
  }
}

}  // namespace nfc
