/*
 * Talks to a chip on a PC/SC reader and turns PC/SC codes into the error kinds callers test for. A
 * transport holds two handles, a service context and a card session inside it; Connect fills them
 * in that order, and Transmit works only while the card handle is set. A failed exchange drops the
 * card but keeps the context, so the next Connect can open a session without establishing a
 * context again. Reacquire either resets the chip in place or ends the session and goes through
 * Connect once more.
 */
#include "nfc/pcsc.h"

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "base/quote.h"
#include "nfc/drivers.h"
#include "nfc/log.h"

namespace nfc {
namespace {

using scard::Code;

constexpr auto kUnpowerPause = std::chrono::milliseconds(150);

// Codes that make Connect give up its context, so that a later call establishes a new one.
bool ServiceGone(Code code) {
  return code == scard::kShutdown || code == scard::kNoService || code == scard::kServiceStopped;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

// The reader names; the list is taken again when a reader arrives between
// sizing the list and filling it.
Code readerNames(scard::Handle ctx, std::vector<std::string>* names) {
  std::string list;
  Code rv = scard::kSuccess;
  // The bound keeps a list that grows on each try from looping forever: after four tries
  // kInsufficientBuffer goes to the caller. On failure names is left untouched.
  for (int attempt = 0; attempt < 4; ++attempt) {
    rv = scard::ReaderList(ctx, &list);
    if (rv != scard::kInsufficientBuffer) break;
  }
  if (rv == scard::kSuccess) *names = parseReaderList(list);
  return rv;
}

}  // namespace

std::vector<std::string> parseReaderList(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty() && list.front() != '\0') {
    const std::size_t end = list.find('\0');
    names.emplace_back(list.substr(0, end));
    // The last name has no NUL, so it ends the walk. Without the break, npos + 1 would wrap to 0,
    // nothing would be removed and the same name would be added forever.
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return names;
}

base::Error pcscError(Code code) {
  return base::Error::Format("pcsc: 0x{:08X}: {}", code, scard::Describe(code)).Attach(PCSCCode{code});
}

// The new error takes its kind from the code and keeps the PC/SC text; the code is attached again
// because this is a new error object. kNoSmartcard means ErrNoChip here but ErrChipRemoved in
// mapTransmitError, where a session was already open.
base::Error mapConnectError(Code code) {
  const base::Error e = pcscError(code);
  switch (code) {
    case scard::kUnknownReader:
    case scard::kReaderUnavailable:
    case scard::kNoReadersAvailable:
      return base::Error(ErrNoReader, e.message()).Attach(PCSCCode{code});
    case scard::kNoSmartcard:
    case scard::kUnresponsiveCard:
    case scard::kUnpoweredCard:
    case scard::kRemovedCard:
      return base::Error(ErrNoChip, e.message()).Attach(PCSCCode{code});
    case scard::kShutdown:
    case scard::kNoService:
    case scard::kServiceStopped:
      return base::Error(ErrNoReader, "PC/SC service unavailable: " + e.message()).Attach(PCSCCode{code});
    default:
      return e;
  }
}

// Service codes such as kNoService reach the default and carry no kind, so losing the service in
// mid-session is not taken for a lifted chip.
base::Error mapTransmitError(Code code) {
  const base::Error e = pcscError(code);
  switch (code) {
    case scard::kUnknownReader:
    case scard::kReaderUnavailable:
    case scard::kNoReadersAvailable:
      return base::Error(ErrNoReader, e.message()).Attach(PCSCCode{code});
    case scard::kNoSmartcard:
    case scard::kCommError:
    case scard::kNotTransacted:
    case scard::kCommDataLost:
    case scard::kResetCard:
    case scard::kRemovedCard:
      return base::Error(ErrChipRemoved, e.message()).Attach(PCSCCode{code});
    default:
      return e;
  }
}

base::Expected<std::string> pickReader(const std::vector<std::string>& readers, std::string_view hint) {
  if (readers.empty()) return base::Fail(ErrNoReader);
  if (hint.empty()) return readers.front();
  const std::string want = base::ToLowerASCII(hint);
  for (const auto& r : readers) {
    if (base::ToLowerASCII(r).find(want) != std::string::npos) return r;
  }
  return base::Fail(ErrNoReader, fmt::format("no reader matching {} (found: {})", base::Quote(hint), Joined(readers)));
}

base::Expected<std::vector<std::string>> ListReaders() {
  scard::Handle ctx = 0;
  if (Code rv = scard::EstablishContext(&ctx); rv != scard::kSuccess) return base::Fail(mapConnectError(rv));
  std::vector<std::string> names;
  const Code rv = readerNames(ctx, &names);
  // Released before rv is looked at, so the failure path gives the context back too.
  scard::ReleaseContext(ctx);
  if (rv != scard::kSuccess) return base::Fail(mapConnectError(rv));
  return names;
}

PCSCTransport::PCSCTransport(std::string reader_hint) : readerHint(std::move(reader_hint)) {}

PCSCTransport::~PCSCTransport() { (void)Close(); }

// The card goes first because its handle belongs to the context. Return codes are ignored, since
// both handles are forgotten either way.
void PCSCTransport::dropContext() {
  if (card) scard::Disconnect(*card, scard::Disposition::Leave);
  card.reset();
  if (ctx) scard::ReleaseContext(*ctx);
  ctx.reset();
}

base::Status PCSCTransport::Connect(const base::Context& c) {
  if (auto st = c.Check(); !st) return st;
  // An open session is kept without asking whether the chip is still there; the next Transmit
  // finds that out.
  if (card) return {};
  // A context outlives a restart of the service only as a dead handle: when
  // the service is gone, forget it so the next connect establishes a new one.
  bool fresh = false;
  std::vector<std::string> readers;
  for (;;) {
    if (!ctx) {
      scard::Handle h = 0;
      if (Code rv = scard::EstablishContext(&h); rv != scard::kSuccess) return base::Fail(mapConnectError(rv));
      ctx = h;
      // Limits the loop to two rounds: a context kept from an earlier call may fail once and be
      // replaced, while one made in this call ends it on failure.
      fresh = true;
    }
    const Code rv = readerNames(*ctx, &readers);
    if (rv == scard::kSuccess) break;
    if (ServiceGone(rv) || rv == scard::kInvalidHandle) {
      dropContext();
      if (!fresh) continue;  // the service may be back: one more try with a new context
    }
    return base::Fail(mapConnectError(rv));
  }
  auto reader = pickReader(readers, readerHint);
  if (!reader) return base::Fail(reader.error());
  scard::Handle h = 0;
  std::uint32_t proto = 0;
  if (Code rv = scard::Connect(*ctx, *reader, &h, &proto); rv != scard::kSuccess) {
    // Other failures, such as no chip, keep the context, so a caller polling Connect reuses it.
    if (ServiceGone(rv)) dropContext();
    return base::Fail(mapConnectError(rv));
  }
  // Set only after success: a failed Connect leaves the name of the last reader connected, or an
  // empty one.
  card = h;
  protocol = proto;
  name = *reader;
  return {};
}

base::Expected<Bytes> PCSCTransport::Transmit(const base::Context& c, std::span<const std::uint8_t> apdu) {
  if (auto st = c.Check(); !st) return base::Fail(st.error());
  if (!card) return base::Fail(ErrNoChip);
  Bytes resp;
  const Code rv = scard::Transmit(*card, protocol, apdu, &resp);
  if (rv != scard::kSuccess) {
    // The handle is dropped whatever Disconnect returns, so further calls give ErrNoChip until
    // Connect or Reacquire opens a new session.
    scard::Disconnect(*card, scard::Disposition::Leave);
    card.reset();
    return base::Fail(mapTransmitError(rv));
  }
  if (resp.empty()) {
    // Every reader answer carries a status word; an exchange that brought
    // back nothing at all is one the chip left in the middle of (the virtual
    // reader shows a lift that way), so the session ends as for any failure.
    scard::Disconnect(*card, scard::Disposition::Leave);
    card.reset();
    return base::Fail(ErrChipRemoved, "the reader returned no response bytes");
  }
  return resp;
}

base::Status PCSCTransport::Reacquire(const base::Context& c, Recovery step) {
  if (auto st = c.Check(); !st) return st;
  if (step == Recovery::ResetCard && card) {
    std::uint32_t proto = 0;
    const Code rv = scard::Reconnect(*card, scard::Disposition::Unpower, &proto);
    if (rv == scard::kSuccess) {
      // The reset keeps the handle but may settle on another protocol, which Transmit must then
      // use.
      protocol = proto;
      return {};
    }
    Logf("SCardReconnect on {} failed, taking a fresh session instead: {}", base::Quote(name), pcscError(rv));
  }
  if (card) {
    // A failed ResetCard arrives here too and still gets its power-down; only the Reconnect step
    // leaves the chip powered.
    const auto how = step == Recovery::Reconnect ? scard::Disposition::Leave : scard::Disposition::Unpower;
    if (Code rv = scard::Disconnect(*card, how); rv != scard::kSuccess) {
      Logf("disconnecting {} before re-taking the card failed: {}", base::Quote(name), pcscError(rv));
    }
    card.reset();
  }
  if (step != Recovery::Reconnect) {
    // If the pause fails, the card is already released, so the transport is left without a
    // session.
    if (auto st = sleepCtx(c, kUnpowerPause); !st) return st;
  }
  return Connect(c);
}

// Both handles are let go even if the first release fails, and the first error is the one
// returned. A second Close finds nothing to release and succeeds; Connect may be called again
// afterwards.
base::Status PCSCTransport::Close() {
  std::optional<base::Error> first;
  if (card) {
    if (Code rv = scard::Disconnect(*card, scard::Disposition::Leave); rv != scard::kSuccess) first = pcscError(rv);
    card.reset();
  }
  if (ctx) {
    if (Code rv = scard::ReleaseContext(*ctx); rv != scard::kSuccess && !first) first = pcscError(rv);
    ctx.reset();
  }
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace nfc
