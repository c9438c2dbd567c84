#include <windows.h>

#include <mutex>
#include <utility>

#include "base/wide_win32.h"
#include "scanner/port_source.h"

namespace scanner {
namespace {

// The quiet time after received characters that ends a read (Windows rounds
// it up to its timer tick, about 16 ms).
constexpr DWORD kReadGapMs = 10;
// A read with nothing received ends after this long and is made again, so a
// port whose device went away is found out by the next read even where the
// driver leaves a waiting read alone.
constexpr DWORD kReadSpellMs = 1000;

base::Error winError(std::string_view op, const std::string& name, DWORD code) {
  return base::Error::Format("{} {}: {}", op, name, base::WinErrorText(code));
}

// A COM port opened for overlapped I/O, so Close can end a waiting read by
// signalling an event instead of closing the handle under it.
class WinPort : public Port {
 public:
  WinPort(HANDLE h, std::string name)
      : h_(h),
        name_(std::move(name)),
        cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        read_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        write_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WinPort() override {
    Close();
    CloseHandle(cancel_);
    CloseHandle(read_ev_);
    CloseHandle(write_ev_);
  }

  base::Expected<std::size_t> Read(std::span<char> buf) override {
    if (!enter()) return base::Fail(base::ErrClosed);
    auto result = readOnce(buf);
    leave();
    return result;
  }

  base::Status Write(std::string_view data) override {
    if (!enter()) return base::Fail(base::ErrClosed);
    base::Status result;
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = write_ev_;
      ResetEvent(write_ev_);
      DWORD n = 0;
      if (!WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &n, &ov)) {
        auto done = finish(&ov, &n);
        if (!done) {
          result = base::Fail(done.error().Wrapf("write {}", name_));
          break;
        }
      }
      data.remove_prefix(n);
    }
    leave();
    return result;
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    SetEvent(cancel_);
    releaseLocked();
    return {};
  }

 private:
  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --users_;
    releaseLocked();
  }
  void releaseLocked() {
    if (!closed_ || users_ > 0 || h_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

  // Waits for an overlapped operation or for Close.
  base::Status finish(OVERLAPPED* ov, DWORD* n) {
    if (GetLastError() != ERROR_IO_PENDING) return base::Fail(base::Error::Msg(base::WinErrorText(GetLastError())));
    HANDLE waits[2] = {ov->hEvent, cancel_};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + 1) {
      CancelIoEx(h_, ov);
      GetOverlappedResult(h_, ov, n, TRUE);
      return base::Fail(base::ErrClosed);
    }
    if (!GetOverlappedResult(h_, ov, n, FALSE)) {
      DWORD err = GetLastError();
      if (err == ERROR_OPERATION_ABORTED) return base::Fail(base::ErrClosed);
      // The port's time-out ended it with what had come (wine reports a read
      // that timed out with nothing as this; Windows as success).
      if (err == ERROR_TIMEOUT) return {};
      return base::Fail(base::Error::Msg(base::WinErrorText(err)));
    }
    return {};
  }

  // The port's time-outs end a read once the characters that came have been
  // followed by a short silence, or after a spell with nothing: a serial port
  // has no end of stream, so an empty read is made again.
  base::Expected<std::size_t> readOnce(std::span<char> buf) {
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = read_ev_;
      ResetEvent(read_ev_);
      DWORD n = 0;
      if (!ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &n, &ov)) {
        auto done = finish(&ov, &n);
        if (!done) {
          if (done.error().Is(base::ErrClosed)) return base::Fail(done.error());
          return base::Fail(done.error().Wrapf("read {}", name_));
        }
      }
      if (n > 0) return static_cast<std::size_t>(n);
      if (WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0) return base::Fail(base::ErrClosed);
    }
  }

  HANDLE h_;
  std::string name_;
  HANDLE cancel_;
  HANDLE read_ev_;
  HANDLE write_ev_;
  std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
};

}  // namespace

base::Expected<std::shared_ptr<Port>> OpenPort(const std::string& name, int baud) {
  // "COM10" and above are reachable only through the device namespace.
  std::string path = name.starts_with("\\\\") ? name : "\\\\.\\" + name;
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(winError("open", name, GetLastError()));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return base::Fail(winError("open", name, err));
  }
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  COMMTIMEOUTS timeouts{};
  // A read returns what has come once the line has been quiet for
  // kReadGapMs after it, or nothing after kReadSpellMs. (The other way to say
  // "return as soon as a byte is there" on Windows, a read-interval of
  // MAXDWORD with a total time-out, leaves the read waiting for the whole
  // buffer on some drivers, wine's pseudo-terminal ports among them, so a
  // scan would sit in the port until more came.) A scan cut in two by a
  // pause is joined again by the line reader.
  timeouts.ReadIntervalTimeout = kReadGapMs;
  timeouts.ReadTotalTimeoutConstant = kReadSpellMs;
  if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &timeouts)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return base::Fail(winError("open", name, err));
  }
  return std::shared_ptr<Port>(std::make_shared<WinPort>(h, name));
}

// The ports the serial drivers registered under HARDWARE\DEVICEMAP\SERIALCOMM.
base::Expected<std::vector<std::string>> ListPorts() {
  std::vector<std::string> ports;
  HKEY key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ports;  // no serial driver has a port
  if (rc != ERROR_SUCCESS) return base::Failf("read SERIALCOMM: {}", base::WinErrorText(static_cast<DWORD>(rc)));
  for (DWORD i = 0;; ++i) {
    wchar_t value[256];
    DWORD value_len = 256;
    wchar_t data[256];
    DWORD data_len = sizeof data;
    DWORD type = 0;
    rc = RegEnumValueW(key, i, value, &value_len, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_len);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return base::Failf("read SERIALCOMM: {}", base::WinErrorText(static_cast<DWORD>(rc)));
    }
    if (type != REG_SZ) continue;
    std::size_t chars = data_len / sizeof(wchar_t);
    while (chars > 0 && data[chars - 1] == L'\0') --chars;
    ports.push_back(base::Narrow(std::wstring_view(data, chars)));
  }
  RegCloseKey(key);
  return ports;
}

}  // namespace scanner
