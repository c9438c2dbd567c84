/*
 * Simulates in memory a PC/SC reader with chips on it. Transmit takes mu and hands the APDU to
 * transmitLocked, which serves page reads, writes and reader settings itself and passes field
 * sweeps to pn532Command and transparent exchanges to transparentCommand. The helpers behind it
 * take no lock and count on that one. An APDU is answered only while connected is set, and pages
 * are reachable only while selected is set too, so Connect or Reacquire comes first. Simulated
 * refusals come back as status bytes, malformed requests as a base::Error.
 */
#include "nfc/memory_transport.h"

#include "nfc/hex.h"

namespace nfc {
namespace {

constexpr std::uint8_t kSW_OK[] = {0x90, 0x00};

Bytes WithOK(Bytes b) {
  b.insert(b.end(), std::begin(kSW_OK), std::end(kSW_OK));
  return b;
}

// A transparent-session answer: C0 03 00 90 00 (no error), the objects, 90 00.
Bytes P3Success(const Bytes& objects = {}) {
  Bytes b{0xC0, 0x03, 0x00, 0x90, 0x00};
  b.insert(b.end(), objects.begin(), objects.end());
  return WithOK(std::move(b));
}

// The trailing 90 00 reports only that the reader took the command; the failure lies in the 01 and
// the two bytes after it. Silence is thus C0 03 01 64 01 90 00.
Bytes P3Failure(std::uint8_t sw1, std::uint8_t sw2) { return Bytes{0xC0, 0x03, 0x01, sw1, sw2, 0x90, 0x00}; }

// No chip answered the frame.
Bytes P3Silence() { return P3Failure(0x64, 0x01); }

std::unexpected<base::Error> Malformed(std::string detail) { return base::Fail(ErrUnexpectedResponse, detail); }

// The bit (8 x byte + bit, least significant first) in which any answer first
// differs from the first one; nullopt when they all agree.
std::optional<int> firstDifferingBit(const std::vector<Bytes>& answers) {
  const Bytes& first = answers.front();
  for (const Bytes& a : answers) {
    if (a.size() != first.size()) return 0;
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      for (const Bytes& a : answers) {
        // If two UIDs start with 04 and 05, their level 1 answers first differ in byte 1, bit 0,
        // which gives 8.
        if (((a[i] ^ first[i]) >> bit) & 1) return static_cast<int>(8 * i) + bit;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// fn runs with mu held, so it should set fields directly: a method such as SetPage would lock mu a
// second time.
void MemoryTransport::Update(const std::function<void(MemoryTransport&)>& fn) {
  std::lock_guard lock(mu);
  fn(*this);
}

base::Status MemoryTransport::Connect(const base::Context&) {
  std::lock_guard lock(mu);
  if (NoReader) return base::Fail(ErrNoReader);
  if (NoCard) return base::Fail(ErrNoChip);
  // Like a PC/SC reader: an open card session is kept as it is.
  if (connected) return {};
  connected = true;
  selected = true;
  closed = false;
  return {};
}

base::Status MemoryTransport::Reacquire(const base::Context&, Recovery step) {
  std::lock_guard lock(mu);
  if (NoReader) return base::Fail(ErrNoReader);
  if (NoCard) return base::Fail(ErrNoChip);
  connected = true;
  closed = false;
  recoveries.push_back(step);
  // With ReviveAt left at Recovery{} any step brings the chip back, otherwise only one at or above
  // it. A lower step still succeeds and is recorded, but a deselected chip stays deselected.
  if (ReviveAt == Recovery{} || step >= ReviveAt) selected = true;
  return {};
}

base::Status MemoryTransport::Close() {
  std::lock_guard lock(mu);
  connected = false;
  selected = false;
  closed = true;
  return {};
}

std::string MemoryTransport::ReaderName() const {
  std::lock_guard lock(mu);
  return Reader;
}

std::vector<Recovery> MemoryTransport::Recoveries() const {
  std::lock_guard lock(mu);
  return recoveries;
}

std::vector<Bytes> MemoryTransport::Signals() const {
  std::lock_guard lock(mu);
  return signals;
}

int MemoryTransport::Writes() const {
  std::lock_guard lock(mu);
  return writes;
}

Bytes MemoryTransport::UserMemory() const {
  std::lock_guard lock(mu);
  Bytes b;
  for (int p = 4; p <= 39; ++p) b.insert(b.end(), pages[p].begin(), pages[p].end());
  return b;
}

MemoryTransport::Page MemoryTransport::ReadPage(int page) const {
  std::lock_guard lock(mu);
  return pages[static_cast<std::size_t>(page % kPages)];
}

void MemoryTransport::SetPage(int page, Page data) {
  std::lock_guard lock(mu);
  pages[static_cast<std::size_t>(page % kPages)] = data;
}

void MemoryTransport::SetPICCParameter(std::uint8_t value) {
  std::lock_guard lock(mu);
  piccParam = value;
}

base::Expected<Bytes> MemoryTransport::Transmit(const base::Context&, std::span<const std::uint8_t> apdu) {
  std::lock_guard lock(mu);
  return transmitLocked(apdu);
}

// Targets 0 stands for the usual single chip, a negative value for an empty field. Further chips
// get a UID raised by their index in the first byte, or in the last with SameUIDPrefix: 04 .. 80
// becomes 05 .. 80 or 04 .. 81.
std::vector<Bytes> MemoryTransport::chipUIDs() const {
  const int n = Targets > 0 ? Targets : (Targets == 0 ? 1 : 0);
  std::vector<Bytes> uids;
  for (int i = 0; i < n; ++i) {
    Bytes uid = UID;
    if (i > 0 && !uid.empty()) {
      std::uint8_t& b = SameUIDPrefix ? uid.back() : uid.front();
      b = static_cast<std::uint8_t>(b + i);
    }
    uids.push_back(std::move(uid));
  }
  return uids;
}

base::Expected<Bytes> MemoryTransport::transmitLocked(std::span<const std::uint8_t> apdu) {
  if (!connected) return base::Fail(ErrNoChip);
  if (apdu.size() < 5) return Malformed(fmt::format("APDU is {} bytes", apdu.size()));
  if (apdu[0] != 0xFF) return Malformed(fmt::format("CLA 0x{:02X} is not 0xFF", apdu[0]));
  const std::uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3], lc = apdu[4];
  const auto data = apdu.subspan(5);
  switch (ins) {
    case 0x00:
      if (p1 == 0x40) {  // LED and buzzer
        signals.emplace_back(apdu.begin(), apdu.end());
        return Bytes(std::begin(kSW_OK), std::end(kSW_OK));
      }
      if (p1 == 0x50) return Bytes{0x90, piccParam};
      if (p1 == 0x51) {
        piccParam = p2;
        return Bytes{0x90, piccParam};
      }
      if (NoFieldScan) return Bytes{0x63, 0x00};
      if (lc != data.size()) return Malformed(fmt::format("direct transmit Lc {}, {} bytes follow", lc, data.size()));
      return pn532Command(data);
    case 0xB0: {
      if (!selected) return Bytes{0x63, 0x00};
      if (lc != 0x10) return Malformed(fmt::format("read Le 0x{:02X}, want 0x10", lc));
      Bytes out;
      for (int i = 0; i < 4; ++i) {
        // Page numbers wrap, so a read from page kPages - 1 goes on with page 0.
        const Page& pg = pages[static_cast<std::size_t>((p2 + i) % kPages)];
        out.insert(out.end(), pg.begin(), pg.end());
      }
      return WithOK(std::move(out));
    }
    case 0xC2:
      if (NoFieldScan) return Bytes{0x63, 0x00};
      if (lc != data.size()) {
        return Malformed(fmt::format("transparent exchange Lc {}, {} bytes follow", lc, data.size()));
      }
      return transparentCommand(p2, data);
    case 0xCA:
      return WithOK(UID);
    case 0xD6: {
      if (!selected) return Bytes{0x63, 0x00};
      if (lc != 4 || apdu.size() != 9) return Malformed(fmt::format("malformed write APDU {}", SpacedHex(apdu)));
      // Counts the attempt before the removal test. With RemoveAfterWrites at 3, two pages are
      // stored and the third write fails unstored; later APDUs get ErrNoChip until Connect or
      // Reacquire.
      ++writes;
      if (RemoveAfterWrites > 0 && writes >= RemoveAfterWrites) {
        connected = false;
        return base::Fail(ErrChipRemoved);
      }
      const std::uint8_t page = p2 % kPages;
      Page pg{data[0], data[1], data[2], data[3]};
      if (AfterWrite) AfterWrite(page, pg);
      pages[page] = pg;
      return Bytes(std::begin(kSW_OK), std::end(kSW_OK));
    }
    default:
      return Malformed(fmt::format("unsupported INS 0x{:02X}", ins));
  }
}

base::Expected<Bytes> MemoryTransport::pn532Command(std::span<const std::uint8_t> data) {
  if (data.size() < 2 || data[0] != 0xD4) {
    return Malformed(fmt::format("direct transmit payload {} is not a PN532 command", SpacedHex(data)));
  }
  switch (data[1]) {
    case 0x32:  // RFConfiguration
      // The field has to go off before it comes on for the held chip to restart; an on command
      // alone leaves heldWoken as it was.
      if (data.size() >= 4 && data[2] == 0x01) {
        if (data[3] == 0x00) {
          fieldOff = true;
          if (DropSessionOnRFReset) connected = false;
        } else if (fieldOff) {
          // Restarted by the field, the held chip answers the next sweep.
          fieldOff = false;
          heldWoken = true;
        }
      }
      return Bytes{0xD5, 0x33, 0x90, 0x00};
    case 0x4A:  // InListPassiveTarget
      return listPassiveTarget(data);
    default:
      return Malformed(fmt::format("unsupported PN532 command 0x{:02X}", data[1]));
  }
}

// The chip the card session holds normally keeps quiet here, unless an RF
// reset has restarted it since the last sweep.
Bytes MemoryTransport::listPassiveTarget(std::span<const std::uint8_t> data) {
  const int max_tg = data.size() > 2 && data[2] <= 1 ? data[2] : 2;
  const int chips = static_cast<int>(chipUIDs().size());
  const bool held_visible = HeldVisibleInSweep || heldWoken;
  // Used up by this sweep: the held chip is quiet in the next one unless the field restarts again
  // or HeldVisibleInSweep is set.
  heldWoken = false;
  // With Targets 2 and the held chip quiet, 2 - 1 gives one entry. The clamp turns the -1 of an
  // empty field into 0.
  const int listed = std::clamp(chips - (held_visible ? 0 : 1), 0, max_tg);
  Bytes out{0xD5, 0x4B, static_cast<std::uint8_t>(listed)};
  for (int i = 0; i < listed; ++i) {
    Bytes nfcid = UID;
    // Steps over the quiet held chip: with a UID starting 04, the first chip listed then starts
    // with 05.
    const int raise = held_visible ? i : i + 1;
    if (!nfcid.empty()) nfcid[0] = static_cast<std::uint8_t>(nfcid[0] + raise);
    out.insert(out.end(),
               {static_cast<std::uint8_t>(i + 1), 0x00, 0x44, 0x00, static_cast<std::uint8_t>(nfcid.size())});
    out.insert(out.end(), nfcid.begin(), nfcid.end());
  }
  return WithOK(std::move(out));
}

base::Expected<std::vector<MemoryTransport::simTLV>> MemoryTransport::simObjects(std::span<const std::uint8_t> data) {
  std::vector<simTLV> objects;
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t tag = data[i++];
    bool two_byte = false;
    // Five set low bits mark a tag that goes on in a second byte, as 5F does. Such objects are
    // stepped over by their length and left out of the result.
    if ((tag & 0x1F) == 0x1F) {
      two_byte = true;
      ++i;
    }
    if (i >= data.size()) return Malformed(fmt::format("command data objects end inside a tag: {}", SpacedHex(data)));
    const std::size_t length = data[i++];
    if (length > data.size() - i) {
      return Malformed(fmt::format("data object {:02X} claims {} bytes: {}", tag, length, SpacedHex(data)));
    }
    if (!two_byte)
      objects.push_back({tag, Bytes(data.begin() + static_cast<std::ptrdiff_t>(i),
                                    data.begin() + static_cast<std::ptrdiff_t>(i + length))});
    i += length;
  }
  return objects;
}

base::Expected<Bytes> MemoryTransport::transparentCommand(std::uint8_t function, std::span<const std::uint8_t> data) {
  auto objects = simObjects(data);
  if (!objects) return base::Fail(objects.error());
  switch (function) {
    case 0x00:  // manage session
      for (const simTLV& o : *objects) {
        if (o.tag == 0x81) {
          // The chip list is rebuilt from chipUIDs with every listed chip Idle, so later changes
          // to UID or Targets show here only after the next start.
          sim1252.open = true;
          sim1252.tags.clear();
          const auto uids = chipUIDs();
          for (std::size_t i = 0; i < uids.size(); ++i) {
            if (i == 0 && HeldInvisibleInTransparent) continue;
            sim1252.tags.push_back({uids[i], PiccState::Idle});
          }
          // Page reads and writes now get 63 00 until Reacquire takes a step that satisfies
          // ReviveAt; Connect on an open session does not help.
          if (DropCardOnTransparentSession) selected = false;
        } else if (o.tag == 0x82) {
          sim1252 = {};
        } else if (o.tag == 0x83 || o.tag == 0x84) {
          // Either object puts all listed chips back to Idle, halted ones included, so they answer
          // REQA again.
          for (simTag& t : sim1252.tags) t.state = PiccState::Idle;
        }
      }
      return P3Success();
    case 0x01:
      return transparentExchange(*objects);
    case 0x02:  // switch protocol
      for (const simTLV& o : *objects) {
        if (o.tag != 0x8F) continue;
        if (o.value.size() != 2 || o.value[0] != 0x00) return P3Failure(0x6A, 0x81);
        sim1252.typeA = true;
      }
      return P3Success();
    default:
      return Malformed(fmt::format("unsupported PC/SC 2.0 Part 3 function {:02X}", function));
  }
}

base::Expected<Bytes> MemoryTransport::transparentExchange(const std::vector<simTLV>& objects) {
  if (!sim1252.open) return P3Failure(0x6A, 0x81);
  Bytes frame;
  bool transmit_only = false;
  for (const simTLV& o : objects) {
    // Tag 93 matters only for an unknown frame, which then yields silence instead of an error.
    if (o.tag == 0x93) transmit_only = true;
    if (o.tag == 0x93 || o.tag == 0x95) frame = o.value;
  }
  if (frame.empty()) return P3Failure(0x67, 0x00);
  if (frame.size() == 1 && frame[0] == 0x26) return simREQA(false);
  if (frame.size() == 1 && frame[0] == 0x52) return simREQA(true);
  // HLTA is never answered, so silence is also its success. Halted chips then ignore REQA (26) but
  // answer WUPA (52).
  if (frame.size() == 2 && frame[0] == 0x50 && frame[1] == 0x00) {
    for (simTag& t : sim1252.tags) {
      if (t.state == PiccState::Active) t.state = PiccState::Halt;
    }
    return P3Silence();
  }
  if (frame.size() == 2 && frame[1] == 0x20) return simAnticollision(frame[0]);
  if (frame.size() == 7 && frame[1] == 0x70) return simSelect(frame[0], std::span(frame).subspan(2));
  if (transmit_only) return P3Silence();
  return Malformed(fmt::format("unsupported ISO 14443-3 frame {}", SpacedHex(frame)));
}

// Chips already Ready, in Cascade2 or Active keep their state and do not answer, so a second REQA
// in a row gets silence.
Bytes MemoryTransport::simREQA(bool wake) {
  bool changed = false;
  for (simTag& t : sim1252.tags) {
    if (t.state == PiccState::Idle || (wake && t.state == PiccState::Halt)) {
      t.state = PiccState::Ready;
      changed = true;
    }
  }
  if (!changed) return P3Silence();
  // Every simulated chip answers ATQA 44 00, so REQA never collides.
  return P3Success({0x96, 0x02, 0x00, 0x00, 0x97, 0x02, 0x44, 0x00});
}

namespace {

// The five bytes a chip answers at a cascade level: 88 UID0 UID1 UID2 BCC at
// level 1, UID3..UID6 BCC at level 2.
Bytes CascadeAnswer(const Bytes& uid, std::uint8_t sel) {
  Bytes u = uid;
  // Pads a short or empty UID with zeros so that u[0] to u[6] exist.
  u.resize(7, 0);
  Bytes b = sel == 0x93 ? Bytes{0x88, u[0], u[1], u[2]} : Bytes{u[3], u[4], u[5], u[6]};
  // For UID 04 A2 24 1A 2B 60 80 the check byte is 88^04^A2^24 = 0A at level 1 and 1A^2B^60^80 =
  // D1 at level 2.
  b.push_back(b[0] ^ b[1] ^ b[2] ^ b[3]);
  return b;
}

}  // namespace

Bytes MemoryTransport::simAnticollision(std::uint8_t sel) {
  if (sel != 0x93 && sel != 0x95) return P3Silence();
  // Level 1 speaks to chips woken by REQA or WUPA, level 2 only to those a level 1 select moved
  // on. No state changes here, so the frame can be repeated.
  const PiccState want = sel == 0x93 ? PiccState::Ready : PiccState::Cascade2;
  std::vector<Bytes> answers;
  for (const simTag& t : sim1252.tags) {
    if (t.state == want) answers.push_back(CascadeAnswer(t.uid, sel));
  }
  if (answers.empty()) return P3Silence();
  Bytes objects;
  if (auto bit = firstDifferingBit(answers)) {
    // Status 02 with the bit position reports a collision; the data below is then the first chip's
    // answer alone. Seven-byte UIDs that differ only in a last byte of 80 and 81 agree at level 1
    // and collide at bit 24 of level 2.
    objects = {0x96, 0x02, 0x02, static_cast<std::uint8_t>(*bit)};
  } else {
    objects = {0x96, 0x02, 0x00, 0x00};
  }
  objects.insert(objects.end(), {0x97, 0x05});
  objects.insert(objects.end(), answers.front().begin(), answers.front().end());
  return P3Success(objects);
}

// A chip moves on only if all five bytes equal its own answer, check byte included; others keep
// their state. Chips sharing UID0 to UID2 pass level 1 together and are told apart at level 2.
Bytes MemoryTransport::simSelect(std::uint8_t sel, std::span<const std::uint8_t> five) {
  if (sel != 0x93 && sel != 0x95) return P3Silence();
  const PiccState want = sel == 0x93 ? PiccState::Ready : PiccState::Cascade2;
  bool any = false;
  for (simTag& t : sim1252.tags) {
    if (t.state != want) continue;
    const Bytes answer = CascadeAnswer(t.uid, sel);
    if (!std::equal(answer.begin(), answer.end(), five.begin(), five.end())) continue;
    t.state = sel == 0x93 ? PiccState::Cascade2 : PiccState::Active;
    any = true;
  }
  if (!any) return P3Silence();
  // SAK 04 says the UID is not complete and another cascade level follows; 00 ends the selection.
  const std::uint8_t sak = sel == 0x93 ? 0x04 : 0x00;
  return P3Success({0x96, 0x02, 0x00, 0x00, 0x97, 0x01, sak});
}

// The pages are filled once from the UID set here. Changing UID later alters what the UID command
// and the sweeps answer, but not pages 0 to 2.
std::shared_ptr<MemoryTransport> NewSimulatedReader() {
  auto t = std::make_shared<MemoryTransport>();
  t->UID = {0x04, 0xA2, 0x24, 0x1A, 0x2B, 0x60, 0x80};
  t->SetPICCParameter(0xFF);
  // An NTAG213 keeps its 7-byte UID as UID0-UID2 and the check byte BCC0
  // (0x88, the cascade tag, exclusive-or UID0-UID2) in page 0, UID3-UID6 in
  // page 1, then the check byte BCC1 (UID3-UID6 exclusive-or'ed), the
  // internal byte 0x48 and the two static lock bytes in page 2.
  const Bytes& u = t->UID;
  t->SetPage(0, {u[0], u[1], u[2], static_cast<std::uint8_t>(0x88 ^ u[0] ^ u[1] ^ u[2])});
  t->SetPage(1, {u[3], u[4], u[5], u[6]});
  t->SetPage(2, {static_cast<std::uint8_t>(u[3] ^ u[4] ^ u[5] ^ u[6]), 0x48, 0x00, 0x00});
  // Capability container: the size byte 0x12 counts units of 8 bytes, 144 in all, which matches
  // the 36 pages UserMemory returns.
  t->SetPage(3, {0xE1, 0x10, 0x12, 0x00});
  return t;
}

}  // namespace nfc
