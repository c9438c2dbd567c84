/*
 * Puts the read end of a new pipe on descriptor 0 and keeps a duplicate of the old input, which
 * the destructor puts back.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "scanner/stdin_redirect_test.h"

namespace scanner::testing {

struct StdinPipe::Impl {
  int saved = -1;
  int write_end = -1;
};

StdinPipe::StdinPipe() : impl_(std::make_unique<Impl>()) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  impl_->saved = ::dup(STDIN_FILENO);
  ::dup2(p[0], STDIN_FILENO);
  ::close(p[0]);
  impl_->write_end = p[1];
}

StdinPipe::~StdinPipe() {
  CloseWriteEnd();
  ::dup2(impl_->saved, STDIN_FILENO);
  ::close(impl_->saved);
}

void StdinPipe::Write(std::string_view bytes) {
  EXPECT_EQ(::write(impl_->write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The reader sees the end of input after this; -1 keeps the destructor from closing the descriptor
// again.
void StdinPipe::CloseWriteEnd() {
  if (impl_->write_end >= 0) ::close(impl_->write_end);
  impl_->write_end = -1;
}

}  // namespace scanner::testing
