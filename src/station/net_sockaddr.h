// Socket addresses to and from the station's own types, for both platforms'
// socket files (net_posix.cpp, net_win32.cpp), which include this after
// their system socket headers. Len is the platform's socket length type.
#pragma once

#include <cstdint>
#include <cstring>

#include "station/net.h"

namespace station::net {

template <typename Len>
struct SockAddr {
  sockaddr_storage storage{};
  Len len = 0;
};

template <typename Len>
SockAddr<Len> ToSockAddr(const IP& ip, int port) {
  SockAddr<Len> a;
  if (ip.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in->sin_addr, ip.bytes.data() + 12, 4);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

inline Endpoint FromSockAddr(const sockaddr_storage& st) {
  Endpoint e;
  char buf[INET6_ADDRSTRLEN] = {};
  if (st.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&st);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    e.port = ntohs(in->sin_port);
  } else if (st.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&st);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    e.port = ntohs(in6->sin6_port);
  }
  e.ip = buf;
  return e;
}

}  // namespace station::net
