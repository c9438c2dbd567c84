// One station per station-screen port: the first copy of the program that
// claims a port holds it until it ends (the system lets go when the process
// ends, however it ends), so a second copy can tell that one runs before it
// makes a tray icon of its own.
#pragma once

#include <memory>

namespace agent {

class StationClaim {
 public:
  struct Impl;
  explicit StationClaim(std::unique_ptr<Impl> impl);
  ~StationClaim();
  StationClaim(StationClaim&&) noexcept;
  StationClaim& operator=(StationClaim&&) noexcept;

  // False when another process (or another claim in this one) holds the
  // port. A claim that the system cannot make at all counts as held by
  // nobody: it never stops a start.
  bool first() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Claims the station of this station-screen port for this process: a named
// mutex of the user's session on Windows, a socket name of the user in the
// abstract namespace on Linux.
StationClaim claimStation(int uiPort);

}  // namespace agent
