// Puts a pipe in place of the process's standard input for one test.
#pragma once

#include <memory>
#include <string_view>

namespace scanner::testing {

class StdinPipe {
 public:
  StdinPipe();
  ~StdinPipe();  // restores standard input
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;
  void Write(std::string_view bytes);
  void CloseWriteEnd();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scanner::testing
