// ACR122U: PN532 commands wrapped in the reader's direct-transmit pseudo-APDU.
#include <algorithm>

#include "nfc/drivers.h"
#include "nfc/hex.h"
#include "nfc/log.h"

namespace nfc {
namespace {

constexpr std::uint8_t kListTargets[] = {0xD4, 0x4A, 0x02, 0x00};  // at most 2 targets, 106 kbps type A
constexpr std::uint8_t kRFOff[] = {0xD4, 0x32, 0x01, 0x00};
constexpr std::uint8_t kRFOn[] = {0xD4, 0x32, 0x01, 0x01};

}  // namespace

base::Expected<Bytes> acr122Driver::directTransmit(const base::Context& ctx, std::span<const std::uint8_t> data) {
  Bytes apdu{0xFF, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(data.size())};
  apdu.insert(apdu.end(), data.begin(), data.end());
  auto resp = x.transmit(ctx, apdu);
  if (resp) return resp;
  const APDUError* a = AsAPDUError(resp.error());
  if (a == nullptr || a->SW1 != 0x61) return resp;
  // 61 xx: the controller holds xx more bytes for a GET RESPONSE.
  const std::uint8_t sw2 = a->SW2;
  const std::uint8_t get_response[] = {0xFF, 0xC0, 0x00, 0x00, sw2};
  auto more = x.transmit(ctx, get_response);
  if (!more) return base::Fail(more.error().Wrapf("GET RESPONSE after 61 {:02X}", sw2));
  return more;
}

base::Expected<Field> parseTargetList(std::span<const std::uint8_t> answer) {
  if (answer.size() < 3) {
    return base::Fail(ErrStackCheckUnsupported, fmt::format("target list is {} bytes, need at least 3", answer.size()));
  }
  if (answer[0] != 0xD5 || answer[1] != 0x4B) {
    return base::Fail(ErrStackCheckUnsupported,
                      fmt::format("target list starts {:02X} {:02X}, want D5 4B", answer[0], answer[1]));
  }
  Field f;
  f.Count = answer[2];
  std::size_t n = 3;
  for (int t = 0; t < f.Count; ++t) {
    // Tg, SENS_RES (2), SEL_RES, NFCID length
    if (answer.size() - n < 5) break;
    const std::uint8_t sel_res = answer[n + 3];
    const std::size_t id_len = answer[n + 4];
    if (id_len == 0) break;
    std::size_t p = n + 5;
    if (answer.size() - p < id_len) break;
    f.UIDs.emplace_back(answer.begin() + static_cast<std::ptrdiff_t>(p),
                        answer.begin() + static_cast<std::ptrdiff_t>(p + id_len));
    p += id_len;
    if (sel_res & 0x20) {  // ISO 14443-4 target: an ATS follows, its first byte counting itself
      if (p >= answer.size()) break;
      const std::size_t ats_len = answer[p];
      if (ats_len == 0 || answer.size() - p < ats_len) break;
      p += ats_len;
    }
    n = p;
  }
  return f;
}

base::Expected<Field> acr122Driver::ScanField(const base::Context& ctx) {
  auto answer = directTransmit(ctx, kListTargets);
  if (!answer) {
    const base::Error& err = answer.error();
    if (err.Is(ErrChipRemoved) || err.Is(ErrNoChip) || contextEnded(ctx, err)) return base::Fail(err);
    return base::Fail(ErrStackCheckUnsupported, err.message());
  }
  return parseTargetList(*answer);
}

base::Status acr122Driver::rfReset(const base::Context& ctx) {
  if (auto r = directTransmit(ctx, kRFOff); !r) return base::Fail(r.error());
  auto paused = sleepCtx(ctx, checkTiming().rf_off_pause);
  // The field goes back on whatever became of the caller's context: a reader
  // left with its field off finds no chip.
  auto on = directTransmit(cleanupContext(), kRFOn);
  if (!paused) {
    if (!on) Logf("turning the RF field back on failed: {}", on.error());
    return paused;
  }
  if (!on) return base::Fail(on.error());
  return sleepCtx(ctx, checkTiming().rf_on_pause);
}

// The chip held by the card session usually keeps quiet to InListPassiveTarget,
// so the field is swept twice: as it is, and after an RF reset has woken every
// chip. Any other chip heard by either sweep refuses; the silence of the field
// counts only once the held chip has answered a sweep made after a reset that
// went through. Until it has, the reset and second sweep are tried again.
base::Status acr122Driver::EnsureSingleChip(const base::Context& ctx) {
  auto held = type2Driver::UID(ctx);
  if (!held) return base::Fail(held.error());
  UIDSet seen;
  auto first = ScanField(ctx);
  if (!first) return base::Fail(first.error());
  seen.insert(first->UIDs.begin(), first->UIDs.end());
  const int uncounted = std::max(0, first->Count - static_cast<int>(first->UIDs.size()));
  int extra = uncounted;
  bool heard = false;
  auto read_uid = [this](const base::Context& c) { return type2Driver::UID(c); };
  for (int sweep = 1; sweep <= kEvidenceSweeps; ++sweep) {
    if (sweep > 1) {
      Logf("chip {} has not answered a field sweep after a reset yet; resetting the field again", Hex(*held));
      if (auto st = sleepCtx(ctx, checkTiming().retry); !st) return st;
    }
    if (auto st = rfReset(ctx); !st) {
      if (contextEnded(ctx, st.error())) return st;
      Logf("rf reset before re-sweep failed: {}", st.error());
    } else if (auto second = ScanField(ctx); !second) {
      if (contextEnded(ctx, second.error())) return base::Fail(second.error());
      Logf("re-sweep after rf reset failed: {}", second.error());
    } else {
      seen.insert(second->UIDs.begin(), second->UIDs.end());
      extra = uncounted + std::max(0, second->Count - static_cast<int>(second->UIDs.size()));
      heard = heard || std::ranges::find(second->UIDs, *held) != second->UIDs.end();
    }
    // The RF reset may have dropped the card session: wait for the same chip.
    if (auto st = recoverHeldChip(ctx, read_uid, *held); !st) return st;
    if (sweepDecides(*held, seen, extra, heard)) break;
  }
  return verdict(*held, seen, extra, heard);
}

}  // namespace nfc
