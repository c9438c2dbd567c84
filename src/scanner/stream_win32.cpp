#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/wide_win32.h"
#include "scanner/stdin_source.h"

namespace scanner {
namespace {

// Standard input read synchronously (a console, a pipe or a file). Close
// cancels a waiting read on the reading thread; the handle stays the
// process's.
class WinStdin : public Reader {
 public:
  WinStdin() : h_(GetStdHandle(STD_INPUT_HANDLE)) {}
  ~WinStdin() override {
    Close();
    if (reader_ != nullptr) CloseHandle(reader_);
  }

  base::Expected<std::size_t> Read(std::span<char> buf) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::ErrClosed);
      if (reader_ == nullptr) {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &reader_, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
      }
      reading_ = true;
    }
    DWORD n = 0;
    BOOL ok = ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    std::lock_guard lock(mu_);
    reading_ = false;
    left_.notify_all();
    if (closed_) return base::Fail(base::ErrClosed);
    if (!ok) {
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;
      return base::Failf("read standard input: {}", base::WinErrorText(err));
    }
    return static_cast<std::size_t>(n);
  }

  base::Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // A read may be just about to start: keep cancelling until it has left.
    for (int tries = 0; reading_ && tries < 500; ++tries) {
      CancelSynchronousIo(reader_);
      left_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  HANDLE h_;
  std::mutex mu_;
  std::condition_variable left_;
  HANDLE reader_ = nullptr;
  bool reading_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Reader> OpenStdin() { return std::make_shared<WinStdin>(); }

}  // namespace scanner
