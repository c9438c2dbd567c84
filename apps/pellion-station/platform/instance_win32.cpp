#include <windows.h>

#include <fmt/format.h>

#include "base/wide_win32.h"
#include "platform/instance.h"

namespace agent {

struct stationClaim::Impl {
  HANDLE mutex = nullptr;
  bool first = true;
  ~Impl() {
    if (mutex) CloseHandle(mutex);
  }
};

stationClaim::stationClaim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
stationClaim::~stationClaim() = default;
stationClaim::stationClaim(stationClaim&&) noexcept = default;
stationClaim& stationClaim::operator=(stationClaim&&) noexcept = default;

bool stationClaim::first() const { return !impl_ || impl_->first; }

stationClaim claimStation(int uiPort) {
  auto impl = std::make_unique<stationClaim::Impl>();
  std::wstring name = base::Widen(fmt::format("Local\\CorvaneStation-{}", uiPort));
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (h != nullptr) {
    // The handle is kept either way: a mutex that existed is another copy's.
    impl->first = GetLastError() != ERROR_ALREADY_EXISTS;
    impl->mutex = h;
  }
  return stationClaim(std::move(impl));
}

}  // namespace agent
