#include "nfc/drivers.h"
#include "nfc/hex.h"
#include "nfc/log.h"

namespace nfc {

CheckTiming& checkTiming() {
  static CheckTiming timing;
  return timing;
}

base::Status sleepCtx(const base::Context& ctx, base::Duration d) {
  if (!ctx.WaitFor(d)) return {};
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

std::string ladderNames() {
  return fmt::format("{}, then {}, then {}", RecoveryText(Reconnect), RecoveryText(Unpower), RecoveryText(ResetCard));
}

base::Status verdict(const Bytes& held, const UIDSet& seen, int extra) {
  Field others{extra, {}};
  for (const Bytes& uid : seen) {
    if (uid != held) others.UIDs.push_back(uid);
  }
  others.Count += static_cast<int>(others.UIDs.size());
  if (others.Count < 1) {
    Logf("single chip {} confirmed (held by reader, field sweep clear)", Hex(held));
    return {};
  }
  return base::Fail(ErrMultipleChips, fmt::format("chip {} is on the reader and {} answered the field sweep", Hex(held),
                                                  others.String()));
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
    if ((!err.Is(ErrNoChip) && !err.Is(ErrChipRemoved)) || base::Context::Clock::now() >= deadline) {
      return base::Fail(err);
    }
    if (auto st = sleepCtx(ctx, checkTiming().retry); !st) return st;
  }
}

}  // namespace nfc
