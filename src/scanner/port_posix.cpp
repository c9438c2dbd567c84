/*
 * Opens a serial device as a raw byte stream and lists the serial devices of a Linux system.
 * OpenPort checks the speed, opens the descriptor, sets the line up through termios and hands the
 * descriptor to FdStream, which does the reading and writing. ListPorts is independent of it and
 * works from sysfs.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "scanner/port_source.h"
#include "scanner/stream_posix.h"

namespace scanner {
namespace {

struct Speed {
  int baud;
  speed_t code;
};

// termios takes speeds as B constants, not as plain numbers, so a baud rate outside this table is
// refused.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

base::Error sysError(std::string_view op, const std::string& name, int err) {
  return base::Error::Format("{} {}: {}", op, name, std::strerror(err));
}

// Returns the first line without its newline, so a file holding "0\n" compares equal to "0". A
// file that can't be read gives an empty string.
std::string readSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

base::Expected<std::shared_ptr<Port>> OpenPort(const std::string& name, int baud) {
  speed_t code = 0;
  bool known = false;
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) {
      code = s.code;
      known = true;
    }
  }
  // Checked before the open, so a bad speed leaves the device untouched.
  if (!known) return base::Failf("open {}: unsupported baud rate {}", name, baud);

  // O_NOCTTY keeps the device from becoming the controlling terminal, O_NONBLOCK keeps the open
  // from waiting for a carrier signal, and O_CLOEXEC keeps the descriptor out of programs started
  // by exec.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", name, errno));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(sysError("open", name, err));
  }
  ::cfmakeraw(&tio);
  // cfmakeraw leaves the stop bits and hardware flow control alone, so they are cleared here.
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  // CLOCAL ignores the modem control lines and CREAD turns the receiver on.
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  // With software flow control off, the XON and XOFF bytes pass as data.
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // One byte is enough to satisfy a read, and no timer runs.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, code);
  ::cfsetospeed(&tio, code);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysError("open", name, err));
  }
  // Keep a second program from opening the scanner's port under us.
  (void)::ioctl(fd, TIOCEXCL);
  auto stream = FdStream::Make(fd, true, name);
  if (!stream) return base::Fail(stream.error());
  return std::shared_ptr<Port>(std::move(*stream));
}

// Serial ports are the tty devices backed by hardware; an 8250 UART slot with
// nothing behind it reports type 0.
base::Expected<std::vector<std::string>> ListPorts() {
  namespace fs = std::filesystem;
  std::vector<std::string> ports;
  std::error_code ec;
  fs::directory_iterator it("/sys/class/tty", ec);
  if (ec) return base::Failf("read /sys/class/tty: {}", ec.message());
  for (const fs::directory_entry& entry : it) {
    fs::path dir = entry.path();
    if (!fs::exists(dir / "device", ec)) continue;
    // A tty without a type file is kept; only a reported 0 rules it out.
    if (fs::exists(dir / "type", ec) && readSmallFile(dir / "type") == "0") continue;
    std::string dev = "/dev/" + dir.filename().string();
    // sysfs may name a tty that has no node in /dev, and such a name could not be opened.
    if (!fs::exists(dev, ec)) continue;
    ports.push_back(std::move(dev));
  }
  return ports;
}

}  // namespace scanner
