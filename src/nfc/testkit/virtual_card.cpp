#include "nfc/testkit/virtual_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace nfc::testkit {
namespace {

// An NFC Forum type 2 chip seen through a PC/SC contactless reader.
const std::vector<std::uint8_t> kATR = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                        0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68};

// Without quick acks every exchange waits for the peer's delayed ACK (~40 ms):
// vpcd sends the length and the payload separately. The kernel drops the
// quick-ack mode by itself, so it is armed again after every receive.
void QuickAck(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    QuickAck(fd);
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool Send(int fd, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> msg{static_cast<std::uint8_t>(payload.size() >> 8),
                                static_cast<std::uint8_t>(payload.size() & 0xFF)};
  msg.insert(msg.end(), payload.begin(), payload.end());
  const std::uint8_t* p = msg.data();
  std::size_t n = msg.size();
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

VirtualCard::VirtualCard(std::shared_ptr<MemoryTransport> chip, int port) : chip_(std::move(chip)), port_(port) {}

VirtualCard::~VirtualCard() { Remove(); }

base::Status VirtualCard::Insert(base::Duration timeout) {
  Remove();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Failf("virtual card: socket: {}", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      QuickAck(fd);
      if (auto st = chip_->Connect(base::Context::Background()); !st) {
        ::close(fd);
        return st;
      }
      {
        std::lock_guard lock(mu_);
        powered_off_ = false;
        fd_ = fd;
      }
      serving_ = true;
      thread_ = std::thread([this, fd] { serve(fd); });
      return {};
    }
    const int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Failf("virtual card: vpcd on 127.0.0.1:{} does not answer (errno {})", port_, err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VirtualCard::Remove() {
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the serving thread, which closes it
  }
  if (thread_.joinable()) thread_.join();
  serving_ = false;
}

void VirtualCard::LiftAfter(int n) { lift_at_ = apdus_.load() + n; }

std::vector<std::uint8_t> VirtualCard::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

bool VirtualCard::handleControl(int fd, std::uint8_t code) {
  bool off_before;
  {
    std::lock_guard lock(mu_);
    controls_.push_back(code);
    off_before = powered_off_;
    if (code == 0) powered_off_ = true;
    if (code == 1 || code == 2) powered_off_ = false;
  }
  const base::Context bg = base::Context::Background();
  switch (code) {
    case 0:  // power off
      return true;
    case 1:  // power on: after a power off the chip restarts
      if (off_before) (void)chip_->Reacquire(bg, Recovery::Unpower);
      return true;
    case 2:  // reset
      (void)chip_->Reacquire(bg, Recovery::ResetCard);
      return true;
    case 4:  // ATR
      return Send(fd, kATR);
    default:
      return true;
  }
}

void VirtualCard::serve(int fd) {
  const base::Context bg = base::Context::Background();
  for (;;) {
    std::uint8_t len[2];
    if (!ReadFull(fd, len, 2)) break;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!ReadFull(fd, payload.data(), payload.size())) break;
    if (payload.size() == 1) {
      if (!handleControl(fd, payload[0])) break;
      continue;
    }
    const int n = ++apdus_;
    auto resp = chip_->Transmit(bg, payload);
    if (!resp) {
      if (resp.error().Is(ErrChipRemoved) || resp.error().Is(ErrNoChip)) {
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      }
      resp = std::vector<std::uint8_t>{0x6F, 0x00};  // the reader cannot make sense of it
    }
    if (!Send(fd, *resp)) break;
    if (n == lift_at_.load()) {
      // Lifted right after answering: the link breaks off (a reset, not an
      // orderly end), so the reader fails the next exchange.
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
  }
  std::lock_guard lock(mu_);
  ::close(fd);
  fd_ = -1;
  serving_ = false;
}

}  // namespace nfc::testkit
