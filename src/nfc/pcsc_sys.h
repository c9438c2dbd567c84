// A thin shim over the platform's PC/SC API (pcsc-lite, WinSCard): the same
// calls with the type and wide-name differences hidden. Codes are the PC/SC
// return values; 0 is success.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nfc::scard {

using Handle = std::uintptr_t;
using Code = std::uint32_t;

inline constexpr Code kSuccess = 0;
inline constexpr Code kInvalidHandle = 0x80100003;
inline constexpr Code kInsufficientBuffer = 0x80100008;
inline constexpr Code kUnknownReader = 0x80100009;
inline constexpr Code kNoSmartcard = 0x8010000C;
inline constexpr Code kCommError = 0x80100013;
inline constexpr Code kNotTransacted = 0x80100016;
inline constexpr Code kReaderUnavailable = 0x80100017;
inline constexpr Code kShutdown = 0x80100018;
inline constexpr Code kNoService = 0x8010001D;
inline constexpr Code kServiceStopped = 0x8010001E;
inline constexpr Code kNoReadersAvailable = 0x8010002E;
inline constexpr Code kCommDataLost = 0x8010002F;
inline constexpr Code kUnresponsiveCard = 0x80100066;
inline constexpr Code kUnpoweredCard = 0x80100067;
inline constexpr Code kResetCard = 0x80100068;
inline constexpr Code kRemovedCard = 0x80100069;

// Room for any short-APDU response (256 data bytes and the status word).
inline constexpr std::size_t kMaxResponse = 1024;

enum class Disposition { Leave, Unpower };

Code EstablishContext(Handle* ctx);  // system scope
Code ReleaseContext(Handle ctx);
// The reader names as the service lists them, in UTF-8: each name ends with a
// NUL and the list with one more. kInsufficientBuffer when the list grew
// between sizing and filling it.
Code ReaderList(Handle ctx, std::string* list);
// Shared, T=0 or T=1.
Code Connect(Handle ctx, const std::string& reader, Handle* card, std::uint32_t* protocol);
Code Reconnect(Handle card, Disposition init, std::uint32_t* protocol);
Code Disconnect(Handle card, Disposition disposition);
// Sends with the PCI of the active protocol; resp gets the whole response.
Code Transmit(Handle card, std::uint32_t protocol, std::span<const std::uint8_t> apdu, std::vector<std::uint8_t>* resp);
// The operating system's description of a code.
std::string Describe(Code code);

}  // namespace nfc::scard
