// A file descriptor as a stream whose Close interrupts a waiting read.
#pragma once

#include <mutex>
#include <string>

#include "scanner/source.h"

namespace scanner {

class FdStream : public Port {
 public:
  // Takes fd; closes it on Close only when owned.
  static base::Expected<std::shared_ptr<FdStream>> Make(int fd, bool owned, std::string name);
  ~FdStream() override;

  base::Expected<std::size_t> Read(std::span<char> buf) override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;

 private:
  FdStream(int fd, bool owned, std::string name, int wake_read, int wake_write);
  // Enters a read or write: the descriptor, or ErrClosed.
  base::Expected<int> enter();
  void leave();
  void releaseLocked();
  // Waits until fd is ready for events or the stream is closed: the fd's
  // revents, or ErrClosed.
  base::Expected<short> wait(int fd, short events);

  std::string name_;
  bool owned_;
  int wake_read_;
  int wake_write_;
  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once released
  bool closed_ = false;
  int users_ = 0;  // reads and writes in progress
};

}  // namespace scanner
