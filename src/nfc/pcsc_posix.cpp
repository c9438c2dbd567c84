// pcsc-lite.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>

#include "nfc/pcsc_sys.h"

#include "nfc/pcsc_sys_common.inc"

namespace nfc::scard {

// Asks twice: with a null buffer for the length, then for the names. A reader that arrives in
// between can make the second call fail for lack of room, which readerNames answers by starting
// over.
Code ReaderList(Handle ctx, std::string* list) {
  DWORD len = 0;
  LONG rv = SCardListReaders(Ctx(ctx), nullptr, nullptr, &len);
  if (rv != SCARD_S_SUCCESS) return C(rv);
  std::string buf(len, '\0');
  rv = SCardListReaders(Ctx(ctx), nullptr, buf.data(), &len);
  if (rv != SCARD_S_SUCCESS) return C(rv);
  // The list may have shrunk since it was sized; min also keeps resize from ever growing the
  // buffer.
  buf.resize(std::min<std::size_t>(len, buf.size()));
  *list = std::move(buf);
  return kSuccess;
}

Code Connect(Handle ctx, const std::string& reader, Handle* card, std::uint32_t* protocol) {
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  const LONG rv =
      SCardConnect(Ctx(ctx), reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  // On failure the caller's variables keep their values.
  if (rv == SCARD_S_SUCCESS) {
    *card = static_cast<Handle>(h);
    *protocol = static_cast<std::uint32_t>(proto);
  }
  return C(rv);
}

std::string Describe(Code code) { return pcsc_stringify_error(static_cast<LONG>(code)); }

}  // namespace nfc::scard
