// ACR1252U: a PC/SC 2.0 Part 3 transparent session carrying raw ISO 14443-3
// type A frames, so the driver runs the anticollision cascade itself and sees
// every chip in the field.
#include "nfc/drivers.h"
#include "nfc/hex.h"
#include "nfc/log.h"

namespace nfc {
namespace {

// The function code goes out as the fourth byte of an FF C2 00 command. sessionCommand sends the
// session and protocol codes, while transceive and halt send the exchange code.
constexpr std::uint8_t kFnManageSession = 0x00;
constexpr std::uint8_t kFnTransparentExchange = 0x01;
constexpr std::uint8_t kFnSwitchProtocol = 0x02;

// Each session object is a tag byte and a length byte, so these two are complete objects with no
// value. kEndSession must follow every kStartSession that succeeded, which the Finish guard in
// sweepField sees to.
constexpr std::uint8_t kStartSession[] = {0x81, 0x00};
constexpr std::uint8_t kEndSession[] = {0x82, 0x00};
// RF off, a 20,000 microsecond timer, RF on.
constexpr std::uint8_t kRFCycle[] = {0x83, 0x00, 0x5F, 0x46, 0x04, 0x20, 0x4E, 0x00, 0x00, 0x84, 0x00};
// ISO 14443 type A, raw ISO 14443-3 framing.
constexpr std::uint8_t kTypeALayer3[] = {0x8F, 0x02, 0x00, 0x02};

// REQA and anticollision frames carry no CRC in ISO 14443-3, while SELECT and HLTA do. Swapping
// the two flag bytes would leave chips silent or their answers rejected.
constexpr std::uint8_t kFlagsNoCRC = 0x13;
constexpr std::uint8_t kFlagsCRC = 0x10;
// First of the four bytes a cascade level returns when the UID goes on at the next level. It is a
// marker, not part of the UID.
constexpr std::uint8_t kCascadeTag = 0x88;
// Bit of the SAK that says the UID is not complete yet.
constexpr std::uint8_t kCascadeBit = 0x04;
// Bounds the REQA passes of one sweep, so a field that does not fall silent cannot hold sweepField
// in its loop.
constexpr int kMaxChips = 4;

constexpr std::uint8_t kSuccessFeedback[] = {0xFF, 0x00, 0x40, 0xA8, 0x04, 0x01, 0x01, 0x02, 0x01};
constexpr std::uint8_t kFailureFeedback[] = {0xFF, 0x00, 0x40, 0x54, 0x04, 0x05, 0x01, 0x01, 0x01};

// Only words the log line in UID; no decision depends on it.
std::string_view Manufacturer(std::uint8_t id) {
  switch (id) {
    case 0x04:
      return "NXP";
    case 0x1D:
      return "Fudan";
    default:
      return "not a manufacturer this agent has seen, which is not by itself a fault";
  }
}

// The two errors that may pass by themselves while a chip comes back after an RF cycle.
// takeTheCardAgain and heldChipBack retry on these until their window closes and give up at once
// on others.
bool IsChipGone(const base::Error& err) { return err.Is(ErrNoChip) || err.Is(ErrChipRemoved); }

// A failed step of the sweep: the end of the caller's context as it is, any
// other failure as the reader's inability to sweep.
base::Error sweepRefused(const base::Context& ctx, const base::Error& err, std::string_view what) {
  if (contextEnded(ctx, err)) return err;
  return base::Error(ErrStackCheckUnsupported, fmt::format("{}: {}", what, err));
}

}  // namespace

// Walks the answer as tag, length, value objects and keeps C0 (error status), 96 (frame status and
// collision position) and 97 (received data). For example C0 03 00 90 00 96 02 00 00 97 02 44 00
// gives no collision, position 0 and data 44 00. Objects may come in any order, so the outcome is
// judged only after the whole walk.
base::Expected<P3Answer> parseP3(std::span<const std::uint8_t> answer) {
  const auto bad = [&](std::string detail) { return base::Fail(ErrUnexpectedResponse, detail); };
  P3Answer out;
  bool have_error_status = false, have_response_status = false, have_data = false;
  std::uint8_t err_index = 0, err_sw1 = 0x90, err_sw2 = 0x00;
  std::size_t i = 0;
  while (i < answer.size()) {
    const std::uint8_t first = answer[i++];
    bool multi = false;
    // Low five bits all set mean the tag goes on in further bytes, each with its top bit set
    // except the last: 5F 46 is one tag. Such objects are measured and stepped over, so the walk
    // stays aligned on the next one.
    if ((first & 0x1F) == 0x1F) {
      multi = true;
      if (i >= answer.size())
        return bad(fmt::format("transparent-exchange response ends inside a tag: {}", SpacedHex(answer)));
      // The index is checked before the loop and again after every continuation byte, so each read
      // here stays inside the answer.
      while (answer[i++] & 0x80) {
        if (i >= answer.size()) {
          return bad(fmt::format("transparent-exchange response ends inside a tag: {}", SpacedHex(answer)));
        }
      }
    }
    if (i >= answer.size()) {
      return bad(fmt::format("transparent-exchange response ends inside a tag: {}", SpacedHex(answer)));
    }
    std::size_t length = answer[i++];
    // 81 means the length itself is in the next byte, which allows values of 128 to 255: 97 81 90
    // announces 144 bytes of data.
    if (length == 0x81) {
      if (i >= answer.size()) {
        return bad(fmt::format("transparent-exchange response ends inside a length: {}", SpacedHex(answer)));
      }
      length = answer[i++];
    }
    const std::size_t remain = answer.size() - i;
    // Comparing with what remains, before taking the subspan, keeps a wrong length from reaching
    // past the end. The index is at most the answer's size here, so the subtraction cannot wrap.
    if (length > remain) {
      return bad(
          fmt::format("data object {:02X} claims {} bytes, {} remain: {}", first, length, remain, SpacedHex(answer)));
    }
    auto value = answer.subspan(i, length);
    i += length;
    if (multi) continue;
    switch (first) {
      case 0xC0:
        if (value.size() < 3) return bad(fmt::format("error status object is {} bytes, want 3", value.size()));
        have_error_status = true;
        err_index = value[0];
        err_sw1 = value[1];
        err_sw2 = value[2];
        break;
      case 0x96: {
        if (value.size() < 2) return bad(fmt::format("response status object is {} bytes, want 2", value.size()));
        have_response_status = true;
        const std::uint8_t status = value[0];
        out.position = value[1];
        out.collision = (status & 0x02) != 0;
        // 0x0D covers bits 0, 2 and 3. A status of 08 has no collision bit, yet 08 & 0D is not
        // zero, so the frame counts as a collision. Chips answering on top of each other can
        // garble a frame without a clean collision report, and this way EnsureSingleChip refuses
        // instead of trusting the data.
        if (!out.collision && (status & 0x0D) != 0) {
          Logf("frame status {:02X} (crc/parity/framing error) treated as a collision", status);
          out.collision = true;
        }
        break;
      }
      case 0x97:
        have_data = true;
        out.data.assign(value.begin(), value.end());
        break;
      default:
        break;
    }
  }
  // Must come before the error status: an answer that carries both a collision and 64 01 would
  // otherwise pass for silence, and sweepField would take the field for empty.
  if (out.collision) return out;
  if (have_error_status && !(err_sw1 == 0x90 && err_sw2 == 0x00)) {
    // These statuses are read as silence, which is often a normal outcome: it ends the REQA loop
    // in sweepField and is the expected result of halt. Other error statuses are reported as an
    // unexpected response.
    if ((err_sw1 == 0x64 && err_sw2 == 0x01) || (err_sw1 == 0x63 && err_sw2 == 0x00) ||
        (err_sw1 == 0x62 && err_sw2 == 0x82)) {
      return base::Fail(ErrNoTagAnswered);
    }
    return bad(fmt::format("data object {:02X} returned status {:02X} {:02X}", err_index, err_sw1, err_sw2));
  }
  // A lone C0 object with 90 00 is enough to succeed, as session commands return no data. Only an
  // answer with none of the three known objects is refused here.
  if (!have_error_status && !have_response_status && !have_data) {
    return bad(fmt::format("transparent-exchange response carried no data objects: {}", SpacedHex(answer)));
  }
  return out;
}

// Only success or failure comes back; any data in the parsed answer is dropped. The object list
// must fit the single length byte, so at most 255 bytes.
base::Status acr1252Driver::sessionCommand(const base::Context& ctx, std::uint8_t function,
                                           std::span<const std::uint8_t> objects) {
  Bytes apdu{0xFF, 0xC2, 0x00, function, static_cast<std::uint8_t>(objects.size())};
  apdu.insert(apdu.end(), objects.begin(), objects.end());
  auto answer = x.transmit(ctx, apdu);
  if (!answer) return base::Fail(answer.error());
  if (auto p = parseP3(*answer); !p) return base::Fail(p.error());
  return {};
}

base::Status acr1252Driver::manageSession(const base::Context& ctx, std::span<const std::uint8_t> objects) {
  return sessionCommand(ctx, kFnManageSession, objects);
}

// Needs an open transparent session, so sweepField calls it after kStartSession and before the
// first raw frame.
base::Status acr1252Driver::switchProtocol(const base::Context& ctx) {
  return sessionCommand(ctx, kFnSwitchProtocol, kTypeALayer3);
}

// Off, wait and on travel in one command, so the reader times the gap itself and a lost host call
// cannot leave the field off between two commands.
base::Status acr1252Driver::rfCycle(const base::Context& ctx) { return manageSession(ctx, kRFCycle); }

// Sends one raw frame and waits for its answer. bits is the number of valid bits in the last byte:
// 7 for the short REQA frame, 0 when all eight count.
base::Expected<P3Answer> acr1252Driver::transceive(const base::Context& ctx, std::uint8_t flags, std::uint8_t bits,
                                                   std::span<const std::uint8_t> frame) {
  // The fixed objects take 16 bytes, so a 7-byte SELECT gives a length byte of 23 (0x17), and a
  // frame must stay within 239 bytes to fit. The timer is little-endian: 88 13 00 00 is 0x1388, or
  // 5,000.
  Bytes objects{0x90,  0x02,
                flags, 0x00,  // transmission and reception flags
                0x5F,  0x46,
                0x04,  0x88,
                0x13,  0x00,
                0x00,  // 5,000 microsecond timer
                0x91,  0x01,
                bits,                                             // valid bits in the last byte
                0x95,  static_cast<std::uint8_t>(frame.size())};  // transceive
  objects.insert(objects.end(), frame.begin(), frame.end());
  Bytes apdu{0xFF, 0xC2, 0x00, kFnTransparentExchange, static_cast<std::uint8_t>(objects.size())};
  apdu.insert(apdu.end(), objects.begin(), objects.end());
  auto answer = x.transmit(ctx, apdu);
  if (!answer) return base::Fail(answer.error());
  return parseP3(*answer);
}

// A chip that accepts HLTA (50 00) says nothing, so ErrNoTagAnswered counts as success here. The
// frame goes out under tag 93 instead of transceive's 95, since no answer is expected.
base::Status acr1252Driver::halt(const base::Context& ctx) {
  // The length byte 08 counts everything from 90 to the end and must change with the objects.
  static constexpr std::uint8_t kHalt[] = {
      0xFF, 0xC2, 0x00, kFnTransparentExchange, 0x08, 0x90, 0x02, kFlagsCRC, 0x00, 0x93, 0x02, 0x50, 0x00};
  auto answer = x.transmit(ctx, kHalt);
  if (!answer) return base::Fail(answer.error());
  auto p = parseP3(*answer);
  if (!p && !p.error().Is(ErrNoTagAnswered)) return base::Fail(p.error());
  return {};
}

// Reads one chip's UID, level by level, after a REQA was answered: anticollision yields four bytes
// and a check byte, and SELECT with them yields the SAK. With level 1 giving 88 04 A1 B2 and SAK
// 04, 04 A1 B2 is kept; level 2 giving C3 D4 E5 F6 and SAK 00 completes the 7-byte UID. On success
// the chip is left selected, ready for halt.
base::Expected<CascadeResult> acr1252Driver::cascade(const base::Context& ctx) {
  static constexpr std::uint8_t kSEL[] = {0x93, 0x95, 0x97};
  CascadeResult out;
  for (int level = 1; level <= 3; ++level) {
    const std::uint8_t sel = kSEL[level - 1];
    const std::uint8_t anticollision[] = {sel, 0x20};
    auto ac = transceive(ctx, kFlagsNoCRC, 0, anticollision);
    if (!ac) {
      // The chip has already answered REQA, so silence now means a tag that is present but
      // unreadable. The change of error makes sweepField count it as extra instead of reporting an
      // empty field.
      if (ac.error().Is(ErrNoTagAnswered)) {
        return base::Fail(ErrTagUnidentified, fmt::format("cascade level {} went silent", level));
      }
      return base::Fail(ac.error());
    }
    // The UID bytes gathered so far are dropped, as they can belong to more than one chip.
    if (ac->collision) return CascadeResult{{}, true, ac->position};
    const Bytes& b = ac->data;
    if (b.size() != 5) {
      return base::Fail(ErrTagUnidentified, fmt::format("cascade level {} answered {} bytes, want 5", level, b.size()));
    }
    // The check byte is the XOR of the four before it: 88 ^ 04 ^ A1 ^ B2 = 9F.
    const std::uint8_t bcc = b[0] ^ b[1] ^ b[2] ^ b[3];
    if (bcc != b[4]) {
      return base::Fail(ErrTagUnidentified,
                        fmt::format("cascade level {} BCC is {:02X}, computed {:02X}", level, b[4], bcc));
    }
    const std::uint8_t select[] = {sel, 0x70, b[0], b[1], b[2], b[3], b[4]};
    auto sak = transceive(ctx, kFlagsCRC, 0, select);
    if (!sak) {
      if (sak.error().Is(ErrNoTagAnswered)) {
        return base::Fail(ErrTagUnidentified, fmt::format("SELECT at cascade level {} went unanswered", level));
      }
      return base::Fail(sak.error());
    }
    // Chips that share these four bytes pass anticollision together and are all selected, so they
    // can still collide in the SAK.
    if (sak->collision) return CascadeResult{{}, true, sak->position};
    if (sak->data.size() != 1) {
      return base::Fail(
          ErrTagUnidentified,
          fmt::format("SELECT at cascade level {} answered {} bytes, want a 1-byte SAK", level, sak->data.size()));
    }
    const bool more = (sak->data[0] & kCascadeBit) != 0;
    // The tag byte is dropped only when the SAK says more follows; otherwise all four bytes belong
    // to the UID. Complete UIDs therefore come out as 4, 7 or 10 bytes.
    if (more && b[0] == kCascadeTag) {
      out.uid.insert(out.uid.end(), b.begin() + 1, b.begin() + 4);
    } else {
      out.uid.insert(out.uid.end(), b.begin(), b.begin() + 4);
    }
    if (!more) return out;
  }
  // Reached when the third SAK still has the cascade bit set, although the standard ends the UID
  // there.
  return base::Fail(ErrTagUnidentified, fmt::format("the cascade never ended after {} levels", 3));
}

base::Expected<Bytes> acr1252Driver::UID(const base::Context& ctx) {
  auto uid = type2Driver::UID(ctx);
  if (!uid) return uid;
  // Logs only when the UID changes, because the recovery loops call this method many times for the
  // same chip.
  if (*uid != loggedUID) {
    loggedUID = *uid;
    Logf("held chip UID from FF CA 00 00 00: {} ({} bytes, uid0 first, manufacturer {:02X} {})", SpacedHex(*uid),
         uid->size(), (*uid)[0], Manufacturer((*uid)[0]));
    if (uid->size() != 7) {
      Logf("that UID is {} bytes: an NTAG213 and the chips compatible with it answer with {}", uid->size(), 7);
    }
  }
  return uid;
}

// Feedback is a courtesy: a failure is logged and does not reach the caller. Kinds other than
// Success and Failure send nothing.
void acr1252Driver::Signal(const base::Context& ctx, nfc::Signal kind) {
  std::span<const std::uint8_t> apdu;
  if (kind == Signal::Success) {
    apdu = kSuccessFeedback;
  } else if (kind == Signal::Failure) {
    apdu = kFailureFeedback;
  } else {
    return;
  }
  // The reader answers 90 and its new LED state, which is its normal answer.
  auto resp = x.transmit(ctx, apdu);
  if (resp) return;
  const APDUError* a = AsAPDUError(resp.error());
  // transmit treats only 90 00 as success, so 90 with a non-zero LED state arrives as an APDUError
  // and has to be recognised here.
  if (a != nullptr && a->SW1 == 0x90) return;
  Logf("reader feedback ({}) failed, ignoring: {}", SpacedHex(apdu), resp.error());
}

// The parameter comes back in SW2, so a useful answer arrives on the error path: 90 FF yields FF.
// No value means the caller must leave the setting alone.
std::optional<std::uint8_t> acr1252Driver::piccParameter(const base::Context& ctx) {
  static constexpr std::uint8_t kGet[] = {0xFF, 0x00, 0x50, 0x00, 0x00};
  auto resp = x.transmit(ctx, kGet);
  if (resp) return std::nullopt;  // a plain 90 00 carries no parameter
  const APDUError* a = AsAPDUError(resp.error());
  if (a != nullptr && a->SW1 == 0x90) return a->SW2;
  Logf("reading the PICC operating parameter failed, leaving polling alone: {}", resp.error());
  return std::nullopt;
}

// Writing the operating parameter back unchanged makes the reader resume its
// automatic PICC polling, which the transparent session suspended.
void acr1252Driver::nudgeAutoPolling(const base::Context& ctx) {
  auto pp = piccParameter(ctx);
  // Without the current value there is nothing to write back, and a guessed one would change the
  // reader's setting.
  if (!pp) return;
  const std::uint8_t set[] = {0xFF, 0x00, 0x51, *pp, 0x00};
  auto resp = x.transmit(ctx, set);
  const APDUError* a = resp ? nullptr : AsAPDUError(resp.error());
  if (a != nullptr && a->SW1 == 0x90) {
    Logf("automatic PICC polling re-asserted, operating parameter {:02X} unchanged", a->SW2);
    return;
  }
  if (!resp) Logf("re-asserting automatic PICC polling failed, ignoring: {}", resp.error());
}

// Opens a session, restarts the field, then identifies and halts one chip per pass until REQA
// meets silence. A collision is a result, not an error. Once this returns, the card session must
// be taken back, as EnsureSingleChip does.
base::Expected<SweepResult> acr1252Driver::sweepField(const base::Context& ctx) {
  // A refused start returns before the Finish guard exists, so no restoring commands go out for a
  // session that was not opened.
  if (auto st = manageSession(ctx, kStartSession); !st) {
    return base::Fail(sweepRefused(ctx, st.error(), "the reader refused a PC/SC 2.0 Part 3 transparent session"));
  }
  // Putting the reader back runs on a context of its own: when the caller's
  // context ends mid-sweep the reader must not stay in the transparent
  // session, with its field under the driver's control and polling stopped.
  struct Finish {
    acr1252Driver* d;
    const base::Context& ctx;
    // Runs on every return after the session has opened. The RF cycle comes first because its
    // objects need the session still open, and it wakes the chips that the sweep halted. A failed
    // cycle does not stop the session from being ended.
    ~Finish() {
      if (auto st = d->rfCycle(cleanupContext()); !st) {
        Logf("restoring the RF field after the sweep failed: {}", st.error());
      }
      if (auto st = d->manageSession(cleanupContext(), kEndSession); !st) {
        Logf("ending the transparent session failed: {}", st.error());
      }
      // Normally the recovery ladder resumes polling; it does not run once the
      // caller's context has ended.
      if (ctx.Done()) d->nudgeAutoPolling(cleanupContext());
    }
  } finish{this, ctx};

  if (auto st = switchProtocol(ctx); !st) {
    return base::Fail(sweepRefused(ctx, st.error(), "switching to ISO 14443-3 type A framing"));
  }
  // Every chip in the field restarts and answers REQA, the held one included.
  if (auto st = rfCycle(ctx); !st) {
    return base::Fail(sweepRefused(ctx, st.error(), "power-cycling the RF field"));
  }
  // Gives the chips time to power up; a REQA sent too early would meet silence and look like an
  // empty field.
  if (auto st = sleepCtx(ctx, checkTiming().settle); !st) return base::Fail(st.error());

  SweepResult out;
  static constexpr std::uint8_t kREQA[] = {0x26};
  // With one chip, pass 0 records and halts it and pass 1 meets silence. With four chips recorded
  // the loop runs out, and the extra added below makes the count five.
  for (int pass = 0; pass < kMaxChips; ++pass) {
    // REQA is a 7-bit short frame without CRC.
    auto atqa = transceive(ctx, kFlagsNoCRC, 7, kREQA);
    if (!atqa) {
      if (atqa.error().Is(ErrNoTagAnswered)) return out;  // every chip counted and halted
      return base::Fail(atqa.error());
    }
    if (atqa->collision) {
      out.collision = true;
      out.position = atqa->position;
      return out;
    }
    auto chip = cascade(ctx);
    if (!chip) {
      if (chip.error().Is(ErrTagUnidentified)) {
        Logf("a tag answered but could not be identified: {}", chip.error());
        // One unidentified tag already settles the check against a single chip, so the sweep stops
        // here.
        ++out.extra;
        return out;
      }
      return base::Fail(chip.error());
    }
    if (chip->collision) {
      out.collision = true;
      out.position = chip->position;
      return out;
    }
    out.uids.push_back(chip->uid);
    // A halted chip keeps quiet to the next REQA.
    if (auto st = halt(ctx); !st) Logf("halting counted tag {} failed: {}", Hex(chip->uid), st.error());
  }
  ++out.extra;  // four counted and the field still not silent
  return out;
}

// Count includes tags without a UID, so it can exceed UIDs.size(): two UIDs and one extra give 3.
// A collision has no usable count and becomes an error.
base::Expected<Field> acr1252Driver::ScanField(const base::Context& ctx) {
  auto sweep = sweepField(ctx);
  if (!sweep) return base::Fail(sweep.error());
  if (sweep->collision) {
    return base::Fail(ErrMultipleChips, fmt::format("the ISO 14443-3 anticollision cascade reported a collision at "
                                                    "bit position {}",
                                                    sweep->position));
  }
  return Field{static_cast<int>(sweep->uids.size()) + sweep->extra, sweep->uids};
}

// The RF cycle restarts every chip in the field, so the held chip answers a
// sound sweep; a sweep that did not hear it proves nothing and is repeated.
base::Status acr1252Driver::EnsureSingleChip(const base::Context& ctx) {
  // Read before the first sweep, while the card session still stands; every later comparison is
  // against this value.
  auto held = UID(ctx);
  if (!held) return base::Fail(held.error());
  UIDSet seen;
  int extra = 0;
  for (int attempt = 1; attempt <= kEvidenceSweeps; ++attempt) {
    if (attempt > 1) {
      Logf("chip {} did not answer the field sweep; sweeping again", Hex(*held));
      if (auto st = sleepCtx(ctx, checkTiming().retry); !st) return st;
    }
    auto sweep = sweepField(ctx);
    // The sweep was cut short and the reader already put back.
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
    // The sweep took the RF field away from the card session: always take it back.
    auto back = reacquireHeldChip(ctx, *held);
    // Returned only now, after the attempt to take the card back, so a failed sweep does not skip
    // the recovery. The sweep's error takes precedence over the recovery's.
    if (!sweep) return base::Fail(sweep.error());
    if (sweep->collision) {
      return base::Fail(ErrMultipleChips,
                        fmt::format("chip {} is on the reader and the ISO 14443-3 anticollision cascade reported a "
                                    "collision at bit position {} \u2014 two or more chips answered the same frame",
                                    Hex(*held), sweep->position));
    }
    // Every UID here answered after the RF cycle.
    seen = UIDSet(sweep->uids.begin(), sweep->uids.end());
    extra = sweep->extra;
    // Each attempt stands alone, so the held chip has been heard exactly when this sweep's set
    // contains it.
    const bool decides = sweepDecides(*held, seen, extra, seen.contains(*held));
    // Sweeping again needs a working session. An undecided sweep with a lost session falls through
    // and returns the recovery error.
    if (!decides && back) continue;
    // Another chip outweighs a session that did not come back.
    auto st = decides ? verdict(*held, seen, extra, seen.contains(*held)) : base::Status{};
    if (!st) return st;
    return back;
  }
  // Reached only when every attempt stayed undecided: no other chip, no extra and the held chip
  // silent. verdict then reports ErrHeldChipUnheard.
  return verdict(*held, seen, extra, seen.contains(*held));
}

// Succeeds only once the held chip reads again. An exchange that can re-establish the session goes
// through the steps below; any other just waits for the same UID.
base::Status acr1252Driver::reacquireHeldChip(const base::Context& ctx, const Bytes& held) {
  if (dynamic_cast<sessionReacquirer*>(&x) == nullptr) {
    Logf("this exchange cannot re-establish the card session after the sweep; falling back to the UID check alone");
    auto read_uid = [this](const base::Context& c) { return UID(c); };
    return recoverHeldChip(ctx, read_uid, held);
  }
  // Comes before the steps so that polling has been resumed by the time the first of them looks
  // for the card.
  nudgeAutoPolling(ctx);
  std::optional<base::Error> last;
  // Each step is tried only after the one before has failed without aborting.
  for (Recovery step : {Recovery::Reconnect, Recovery::Unpower, Recovery::ResetCard}) {
    StepResult r = takeTheCardAgain(ctx, step, held);
    if (!r.err) {
      if (step != Recovery::Reconnect)
        Logf("the {} step got the chip back and the reader can read it", RecoveryText(step));
      return {};
    }
    // The caller's context has ended or another chip lies on the reader; further steps could mend
    // neither.
    if (r.abort) return base::Fail(*r.err);
    Logf("the {} step did not get the chip back: {}", RecoveryText(step), *r.err);
    last = r.err;
  }
  // last is set here, because each step that neither returned nor aborted stored its error.
  return base::Fail(ErrSessionLost,
                    fmt::format("tried {} and the reader still would not read the chip: {}", ladderNames(), *last));
}

// Repeats one recovery step until the card is taken, then checks that it is the same chip and can
// be read. The cast below cannot be null, as reacquireHeldChip has tested it.
acr1252Driver::StepResult acr1252Driver::takeTheCardAgain(const base::Context& ctx, Recovery step, const Bytes& held) {
  auto* r = dynamic_cast<sessionReacquirer*>(&x);
  // Covers only the retries of reacquire. heldChipBack starts a window of its own, so with the
  // default 3 seconds one step may wait about 6, besides the time its calls take.
  const auto deadline = base::Context::Clock::now() + checkTiming().window;
  for (;;) {
    auto st = r->reacquire(ctx, step);
    if (st) {
      StepResult back = heldChipBack(ctx, held);
      if (back.err) return back;
      auto proof = proveTheSessionReachesTheChip(ctx, held);
      // Not an abort: the next step may still restore a session whose page read failed.
      if (!proof) return {false, proof.error()};
      return {};
    }
    const base::Error& err = st.error();
    // A cancelled run is reported as such, not as a lost session.
    if (contextEnded(ctx, err)) return {true, err};
    // An error other than a missing chip ends this step at once but lets the next one run.
    if (!IsChipGone(err) || base::Context::Clock::now() >= deadline) {
      return {false, err.Wrapf("taking the card again ({})", RecoveryText(step))};
    }
    if (auto s = sleepCtx(ctx, checkTiming().retry); !s) return {true, s.error()};
  }
}

// Waits for the UID to read as held again. A different UID aborts the whole recovery, since the
// checked chip is gone and no step can bring it back.
acr1252Driver::StepResult acr1252Driver::heldChipBack(const base::Context& ctx, const Bytes& held) {
  const auto deadline = base::Context::Clock::now() + checkTiming().window;
  for (;;) {
    auto uid = UID(ctx);
    if (uid) {
      if (*uid == held) return {};
      return {true, base::Error(ErrChipRemoved, fmt::format("the chip on the reader changed during the field check "
                                                            "(was {}, now {})",
                                                            Hex(held), Hex(*uid)))};
    }
    const base::Error& err = uid.error();
    if (contextEnded(ctx, err)) return {true, err};
    if (!IsChipGone(err) || base::Context::Clock::now() >= deadline) return {false, err};
    if (auto s = sleepCtx(ctx, checkTiming().retry); !s) return {true, s.error()};
  }
}

// A matching UID alone is not accepted as proof; page 0 must also be readable. A failed read makes
// takeTheCardAgain give up its step.
base::Status acr1252Driver::proveTheSessionReachesTheChip(const base::Context& ctx, const Bytes& held) {
  auto pages = ReadPages(ctx, 0);
  if (!pages) {
    return base::Fail(ErrSessionLost,
                      fmt::format("the reader would not read the chip after the field check: {}", pages.error()));
  }
  // On a type 2 tag with a 7-byte UID, byte 3 is a check byte and is skipped: 04 A1 B2 9F C3 D4 E5
  // F6 gives 04 A1 B2 C3 D4 E5 F6. A shorter answer skips the comparison.
  if (pages->size() >= 8) {
    const Bytes& p = *pages;
    const Bytes stored{p[0], p[1], p[2], p[4], p[5], p[6], p[7]};
    // A mismatch is only logged; the successful read is what this method requires.
    if (held != stored) {
      Logf("UID disagreement: FF CA answered {}, the chip's own pages 0-1 read {} (page 0 {}, page 1 {})",
           SpacedHex(held), SpacedHex(stored), SpacedHex(std::span(p).subspan(0, 4)),
           SpacedHex(std::span(p).subspan(4, 4)));
    }
  }
  return {};
}

}  // namespace nfc
