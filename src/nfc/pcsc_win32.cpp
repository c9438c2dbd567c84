// WinSCard.
#include <windows.h>
#include <winscard.h>

#include "base/wide_win32.h"
#include "nfc/pcsc_sys.h"

namespace nfc::scard {
namespace {

Code C(LONG rv) { return static_cast<Code>(rv); }
SCARDCONTEXT Ctx(Handle h) { return static_cast<SCARDCONTEXT>(h); }
SCARDHANDLE Card(Handle h) { return static_cast<SCARDHANDLE>(h); }
// Every disposition other than Leave powers the card down, so a new enum value would do so too
// unless it gets its own case here.
DWORD Init(Disposition d) { return d == Disposition::Leave ? SCARD_LEAVE_CARD : SCARD_UNPOWER_CARD; }

}  // namespace

Code EstablishContext(Handle* ctx) {
  SCARDCONTEXT c = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c);
  // The caller's handle is written on success alone; after a failure it keeps its old value.
  if (rv == SCARD_S_SUCCESS) *ctx = static_cast<Handle>(c);
  return C(rv);
}

Code ReleaseContext(Handle ctx) { return C(SCardReleaseContext(Ctx(ctx))); }

// Asks twice: a null buffer yields the length in characters, then a buffer of that size is filled.
// An error leaves names as it was.
Code ListReaders(Handle ctx, std::vector<std::string>* names) {
  for (int attempt = 0;; ++attempt) {
    DWORD len = 0;
    LONG rv = SCardListReadersW(Ctx(ctx), nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return C(rv);
    std::wstring buf(len, L'\0');
    rv = SCardListReadersW(Ctx(ctx), nullptr, buf.data(), &len);
    if (rv == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER) && attempt < 3) continue;  // a reader arrived in between
    if (rv != SCARD_S_SUCCESS) return C(rv);
    names->clear();
    // Each name ends in a NUL and one more NUL ends the list. For A, NUL, BC, NUL, NUL, i goes 0,
    // 2, 5 and stops there.
    for (std::size_t i = 0; i < len && buf[i] != L'\0';) {
      const std::size_t end = buf.find(L'\0', i);
      names->push_back(base::Narrow(std::wstring_view(buf).substr(i, end - i)));
      i = end + 1;
    }
    return kSuccess;
  }
}

Code Connect(Handle ctx, const std::string& reader, Handle* card, std::uint32_t* protocol) {
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  const std::wstring wide = base::Widen(reader);
  const LONG rv =
      SCardConnectW(Ctx(ctx), wide.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  if (rv == SCARD_S_SUCCESS) {
    *card = static_cast<Handle>(h);
    *protocol = static_cast<std::uint32_t>(proto);
  }
  return C(rv);
}

// The handle stays the same but the protocol is negotiated anew, so later Transmit calls need the
// value stored here.
Code Reconnect(Handle card, Disposition init, std::uint32_t* protocol) {
  DWORD proto = 0;
  const LONG rv =
      SCardReconnect(Card(card), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, Init(init), &proto);
  if (rv == SCARD_S_SUCCESS) *protocol = static_cast<std::uint32_t>(proto);
  return C(rv);
}

Code Disconnect(Handle card, Disposition disposition) { return C(SCardDisconnect(Card(card), Init(disposition))); }

Code Transmit(Handle card, std::uint32_t protocol, std::span<const std::uint8_t> apdu,
              std::vector<std::uint8_t>* resp) {
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  // len goes in as the buffer's capacity and comes back as the count received. apdu must not view
  // resp's storage, since this resize may move it.
  resp->resize(kMaxResponse);
  DWORD len = static_cast<DWORD>(resp->size());
  const LONG rv =
      SCardTransmit(Card(card), pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, resp->data(), &len);
  resp->resize(rv == SCARD_S_SUCCESS ? len : 0);
  return C(rv);
}

std::string Describe(Code code) { return base::WinErrorText(code); }

}  // namespace nfc::scard
