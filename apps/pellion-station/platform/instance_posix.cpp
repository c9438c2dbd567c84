#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/instance.h"

namespace agent {

// A socket bound to a name in Linux's abstract namespace: the name is free
// again the moment the process ends, and nothing is left in a folder.
struct StationClaim::Impl {
  int fd = -1;
  bool first = true;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

StationClaim::StationClaim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StationClaim::~StationClaim() = default;
StationClaim::StationClaim(StationClaim&&) noexcept = default;
StationClaim& StationClaim::operator=(StationClaim&&) noexcept = default;

bool StationClaim::first() const { return !impl_ || impl_->first; }

StationClaim claimStation(int uiPort) {
  auto impl = std::make_unique<StationClaim::Impl>();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return StationClaim(std::move(impl));
  std::string name = fmt::format("corvane-station-{}-{}", ::getuid(), uiPort);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    impl->first = errno != EADDRINUSE;
    ::close(fd);
    return StationClaim(std::move(impl));
  }
  impl->fd = fd;
  return StationClaim(std::move(impl));
}

}  // namespace agent
