/*
 * Makes the read end of a new pipe the process's standard input handle and puts the old handle
 * back on destruction. Code that fetched the handle earlier keeps the old one.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "scanner/stdin_redirect_test.h"

namespace scanner::testing {

struct StdinPipe::Impl {
  HANDLE saved = nullptr;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
};

StdinPipe::StdinPipe() : impl_(std::make_unique<Impl>()) {
  EXPECT_TRUE(CreatePipe(&impl_->read_end, &impl_->write_end, nullptr, 0));
  impl_->saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, impl_->read_end);
}

StdinPipe::~StdinPipe() {
  CloseWriteEnd();
  // Restored before the read end is closed, so standard input never names a closed handle.
  SetStdHandle(STD_INPUT_HANDLE, impl_->saved);
  CloseHandle(impl_->read_end);
}

void StdinPipe::Write(std::string_view bytes) {
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(impl_->write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  EXPECT_EQ(n, bytes.size());
}

void StdinPipe::CloseWriteEnd() {
  if (impl_->write_end != nullptr) CloseHandle(impl_->write_end);
  impl_->write_end = nullptr;
}

}  // namespace scanner::testing
