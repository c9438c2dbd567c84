// The standard-input scan source, for simulation and keyboard-wedge use.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/tasks.h"
#include "scanner/source.h"

namespace scanner {

// A line of this many bytes or more ends the source.
inline constexpr std::size_t kStdinLineMax = 1 << 20;

class StdinSource : public Source {
 public:
  StdinSource(const StdinSource&) = delete;
  StdinSource& operator=(const StdinSource&) = delete;
  // Closes the stream and waits for the reading task.
  ~StdinSource() override;

  base::Channel<std::string>& Scans() override { return out_; }
  // Stops handing lines over and closes the stream, so a waiting read
  // returns; the reading task then closes Scans().
  base::Status Close() override;

 private:
  friend std::unique_ptr<StdinSource> NewReaderSource(std::shared_ptr<Reader> stream);
  explicit StdinSource(std::shared_ptr<Reader> stream);
  void run();

  std::shared_ptr<Reader> stream_;
  base::Channel<std::string> out_{0};
  base::TaskGroup task_;  // the reading task; Close stops it
  const base::Context done_ = task_.Ctx();
};

// A source over any byte stream: lines end at LF (a CR before it is dropped).
std::unique_ptr<StdinSource> NewReaderSource(std::shared_ptr<Reader> stream);
// The same over the process's standard input.
std::unique_ptr<StdinSource> NewStdinSource();

// The process's standard input as a stream whose Close interrupts a waiting
// read without closing the process's handle.
std::shared_ptr<Reader> OpenStdin();

}  // namespace scanner
