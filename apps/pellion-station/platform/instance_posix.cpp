#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/instance.h"

namespace agent {

struct stationClaim::Impl {
  int fd = -1;
  bool first = true;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // lets go of the lock
  }
};

stationClaim::stationClaim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
stationClaim::~stationClaim() = default;
stationClaim::stationClaim(stationClaim&&) noexcept = default;
stationClaim& stationClaim::operator=(stationClaim&&) noexcept = default;

bool stationClaim::first() const { return !impl_ || impl_->first; }

stationClaim claimStation(int uiPort) {
  auto impl = std::make_unique<stationClaim::Impl>();
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return stationClaim(std::move(impl));
  std::filesystem::path file = dir / fmt::format("corvane-station-{}-{}.lock", ::getuid(), uiPort);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return stationClaim(std::move(impl));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    impl->first = errno != EWOULDBLOCK;
    ::close(fd);
    return stationClaim(std::move(impl));
  }
  impl->fd = fd;
  return stationClaim(std::move(impl));
}

}  // namespace agent
