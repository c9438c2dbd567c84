// A pcscd of the test's own, started in the foreground with a reader folder
// and stopped again. pcscd's socket (/run/pcscd/pcscd.comm) and the vpcd
// ports are fixed, so only one may run on the machine at a time. Test
// support, Linux only.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace nfc::testkit {

class Pcscd {
 public:
  Pcscd() = default;
  ~Pcscd() { Stop(); }
  Pcscd(const Pcscd&) = delete;
  Pcscd& operator=(const Pcscd&) = delete;

  // Starts pcscd reading reader definitions only from config_dir, its output
  // going to log_path, and waits until its socket answers. A pcscd left
  // behind by an earlier run of these tests is stopped first.
  base::Status Start(const std::string& config_dir, const std::string& log_path);
  // Stops it (terminate, then wait for it) and waits until its socket is gone.
  void Stop();
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The folder of reader definitions for a model ("acr122u", "acr1252u"), and an
// empty one (pcscd without the virtual reader driver).
std::string ReaderFolder(const std::string& model);
std::string EmptyReaderFolder();

}  // namespace nfc::testkit
