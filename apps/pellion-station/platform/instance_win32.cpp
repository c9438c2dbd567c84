/*
 * Claims a port by creating a mutex named after it; whether that name already existed decides
 * first(). The handle lives in Impl, so it moves with the claim and is closed with it.
 */
#include <windows.h>

#include <fmt/format.h>

#include "base/wide_win32.h"
#include "platform/instance.h"

namespace agent {

struct StationClaim::Impl {
  HANDLE mutex = nullptr;
  bool first = true;
  ~Impl() {
    if (mutex) CloseHandle(mutex);
  }
};

StationClaim::StationClaim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StationClaim::~StationClaim() = default;
StationClaim::StationClaim(StationClaim&&) noexcept = default;
StationClaim& StationClaim::operator=(StationClaim&&) noexcept = default;

bool StationClaim::first() const { return !impl_ || impl_->first; }

StationClaim claimStation(int uiPort) {
  auto impl = std::make_unique<StationClaim::Impl>();
  std::wstring name = base::Widen(fmt::format("Local\\CorvaneStation-{}", uiPort));
  // Created unowned, since the name's existence alone marks the claim. On failure first stays
  // true.
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (h != nullptr) {
    // The handle is kept either way: a mutex that existed is another copy's.
    impl->first = GetLastError() != ERROR_ALREADY_EXISTS;
    impl->mutex = h;
  }
  return StationClaim(std::move(impl));
}

}  // namespace agent
