// Addresses: the loopback-only listen check and the check that a request
// comes from the station's own pages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace station {

inline const base::ErrorKind ErrListenAddress{"station: listen address"};
inline const base::ErrorKind ErrNotLoopback{"station: refusing to listen off the loopback interface"};
// The port is taken (another agent is running): Start fails with it.
inline const base::ErrorKind ErrAddressInUse{"station: the station screen's address is already in use"};

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port" into its parts; the errors read as
// "address X: missing port in address" and the like.
base::Expected<HostPort> SplitHostPort(std::string_view addr);

// An IPv4 (dotted decimal) or IPv6 address in its 16-byte form (IPv4 as an
// IPv4-mapped IPv6 address).
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  bool IsLoopback() const;
};
std::optional<IP> ParseIP(std::string_view text);

// The listen address a server may use: localhost or a loopback IP with a
// numeric port. Empty means the default 127.0.0.1:8478.
struct ListenAddr {
  std::string addr;  // as configured
  IP ip;             // what to bind ("localhost" binds 127.0.0.1)
  int port = 0;
};
base::Expected<ListenAddr> CheckListenAddress(std::string_view addr);

// The Host values the station answers to, for the address it listens on.
std::vector<std::string> AllowedHosts(std::string_view addr);

// Why a request's Host header is not one of the station's own names (a page
// on a name that resolves to this machine must not read the station), or
// nothing when it is.
std::optional<std::string> CheckHost(const std::vector<std::string>& allowed, std::string_view host);

// Why a POST did not come from the station's own page, or nothing when it
// did. Header values are as received (empty when absent).
std::optional<std::string> CheckOrigin(const std::vector<std::string>& allowed, std::string_view host,
                                       std::string_view sec_fetch_site, std::string_view origin);

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:8478";

}  // namespace station
