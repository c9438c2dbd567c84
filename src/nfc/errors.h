// The error kinds of the chip layer and the card's status-word error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nfc {

using Bytes = std::vector<std::uint8_t>;

inline const base::ErrorKind ErrNoTagAnswered{"nfc: no tag answered the frame"};
inline const base::ErrorKind ErrTagUnidentified{"nfc: a tag answered but could not be identified"};
inline const base::ErrorKind ErrMultipleChips{"nfc: more than one NFC chip in the reader field"};
inline const base::ErrorKind ErrStackCheckUnsupported{"nfc: this reader cannot check for stacked chips"};
inline const base::ErrorKind ErrForeignChip{"nfc: chip is not an Corvane tag"};
inline const base::ErrorKind ErrEmptyURI{"nfc: empty URI"};
inline const base::ErrorKind ErrCapacity{"nfc: message exceeds NTAG213 user capacity"};
inline const base::ErrorKind ErrNoURIRecord{"nfc: no NDEF URI record found on chip"};
inline const base::ErrorKind ErrMalformedNDEF{"nfc: malformed NDEF data"};
inline const base::ErrorKind ErrNoReader{"nfc: no PC/SC reader found"};
inline const base::ErrorKind ErrNoChip{"nfc: no chip on the reader"};
inline const base::ErrorKind ErrChipRemoved{"nfc: chip removed mid-operation"};
inline const base::ErrorKind ErrVerifyMismatch{"nfc: read-back does not match what was written"};
inline const base::ErrorKind ErrChipChanged{"nfc: chip on the reader changed during write"};
inline const base::ErrorKind ErrUnexpectedResponse{"nfc: unexpected reader response"};
inline const base::ErrorKind ErrSessionLost{"nfc: the reader session did not come back after the stacked-chip check"};
// The field sweep never heard the chip the reader holds, so its silence about
// other chips proves nothing. The reader itself can sweep.
inline const base::ErrorKind ErrHeldChipUnheard{"nfc: the chip on the reader did not answer the field sweep"};

// A response whose status word is not 90 00. It travels attached to a
// base::Error (see AsAPDUError), so wrapping keeps it reachable.
struct APDUError {
  std::uint8_t SW1 = 0;
  std::uint8_t SW2 = 0;
  Bytes Raw;  // the whole response, status word included

  // "nfc: card returned status 63 00"
  std::string Text() const;
  base::Error ToError() const;
};

// The status-word error an error carries, or nullptr.
inline const APDUError* AsAPDUError(const base::Error& e) { return e.As<APDUError>(); }

}  // namespace nfc
