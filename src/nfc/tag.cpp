/*
 * Runs a chip session over a Transport: connects on demand, picks a driver by reader name, and
 * writes, reads and verifies the tag URL. The Tag hands itself to the driver as its exchange, so a
 * public call goes down into the driver and the driver's APDUs come back through Tag::transmit,
 * which checks the status word. connected_ records whether the transport must be asked to connect
 * again. drv_ may be null until the first successful connect, so methods that use it connect
 * first.
 */
#include "nfc/tag.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/quote.h"
#include "nfc/drivers.h"
#include "nfc/hex.h"
#include "nfc/log.h"
#include "nfc/ndef.h"

namespace nfc {
namespace {

constexpr std::uint8_t kFirstUserPage = 4;
constexpr std::uint8_t kLastUserPage = 39;
constexpr std::uint8_t kCapabilityPage = 3;
// Reads cover four pages each, so the one starting at page 36 ends exactly at page 39.
constexpr std::uint8_t kLastReadPage = 36;
// NDEF magic, mapping version 1.0, 0x12 x 8 = 144 bytes of data, open access.
constexpr std::uint8_t kCapabilityContainer[4] = {0xE1, 0x10, 0x12, 0x00};

// The result is a view into the argument and lives no longer than that text.
std::string_view TrimSpace(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view RecoveryText(Recovery step) {
  switch (step) {
    case Recovery::Reconnect:
      return "reconnect";
    case Recovery::Unpower:
      return "unpower";
    case Recovery::ResetCard:
      return "reset card";
  }
  return "unknown recovery step";
}

// Count may exceed the listed UIDs: three chips with one identified give "3 chips (...)" with a
// single UID in the brackets.
std::string Field::String() const {
  std::string s = fmt::format("{} chip{}", Count, Count == 1 ? "" : "s");
  if (!UIDs.empty()) {
    s += " (";
    for (std::size_t i = 0; i < UIDs.size(); ++i) {
      if (i > 0) s += ", ";
      s += Hex(UIDs[i]);
    }
    s += ")";
  }
  return s;
}

std::string DriverModelFor(std::string_view reader_name) {
  const std::string name = base::ToLowerASCII(reader_name);
  if (name.find("acr1252") != std::string::npos || name.find("acm1252") != std::string::npos) return "ACR1252U";
  // Any other name lands here, the empty one included.
  return "ACR122U";
}

std::unique_ptr<Driver> newDriver(std::string_view reader_name, exchange& x) {
  if (DriverModelFor(reader_name) == "ACR1252U") return std::make_unique<acr1252Driver>(x);
  return std::make_unique<acr122Driver>(x);
}

base::Expected<Bytes> checkSW(std::span<const std::uint8_t> response) {
  if (response.size() < 2) {
    return base::Fail(ErrUnexpectedResponse, fmt::format("{}-byte response has no status word", response.size()));
  }
  const std::uint8_t sw1 = response[response.size() - 2];
  const std::uint8_t sw2 = response[response.size() - 1];
  // The status word is the last two bytes: 04 A2 90 00 yields 04 A2, and a bare 90 00 yields an
  // empty success. On other values the error carries the whole response.
  if (sw1 == 0x90 && sw2 == 0x00) return Bytes(response.begin(), response.end() - 2);
  return base::Fail(APDUError{sw1, sw2, Bytes(response.begin(), response.end())}.ToError());
}

base::Expected<std::unique_ptr<Tag>> New(Config cfg) {
  if (!cfg.Transport) return base::Fail(base::Error::Msg("nfc: Config.Transport is required"));
  std::unique_ptr<Tag> t(new Tag());
  t->tr_ = std::move(cfg.Transport);
  t->prefix_ = cfg.URLPrefix.empty() ? std::string(kDefaultURLPrefix) : std::move(cfg.URLPrefix);
  t->poll_ = cfg.Poll > base::Duration::zero() ? cfg.Poll : kDefaultPoll;
  t->force_reader_ = std::move(cfg.ForceReader);
  // A driver set here stays, since connect chooses one only when there is none. No traffic goes to
  // the reader yet.
  if (!t->force_reader_.empty()) t->drv_ = newDriver(t->force_reader_, *t);
  return t;
}

Tag::~Tag() = default;

// Does nothing while connected_ is set. The driver outlives a reconnect, so the reader's name is
// looked up only the first time.
base::Status Tag::connect(const base::Context& ctx) {
  if (connected_) return {};
  if (auto st = tr_->Connect(ctx); !st) return st;
  connected_ = true;
  if (!drv_) {
    const std::string name = ReaderName();
    drv_ = newDriver(name, *this);
    Logf("reader {} -> {} driver", base::Quote(name), drv_->Model());
  }
  return {};
}

base::Expected<Bytes> Tag::transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) {
  if (auto st = connect(ctx); !st) return base::Fail(st.error());
  auto resp = tr_->Transmit(ctx, apdu);
  if (!resp) {
    // A transport may end its card session on any failure (PC/SC does), not
    // only on a lifted chip. The next operation asks it to connect again, which
    // costs nothing when its session is still open.
    connected_ = false;
    return resp;
  }
  // A bad status word leaves connected_ set, because the exchange itself worked.
  return checkSW(*resp);
}

base::Status Tag::reacquire(const base::Context& ctx, Recovery step) {
  if (auto* r = dynamic_cast<Reacquirer*>(tr_.get())) {
    auto st = r->Reacquire(ctx, step);
    connected_ = st.has_value();
    return st;
  }
  // A transport without Reacquirer gets a close and a fresh connect whatever the step. A failed
  // close is only logged, so that the connect is still tried.
  connected_ = false;
  if (auto st = tr_->Close(); !st) {
    Logf("closing the reader session before re-opening it failed: {}", st.error());
  }
  return connect(ctx);
}

std::string Tag::ReaderName() const {
  if (auto* n = dynamic_cast<const ReaderNamer*>(tr_.get())) return n->ReaderName();
  return "";
}

// Before a driver exists force_reader_ is empty, so the answer is then ACR122U, whatever reader is
// attached.
std::string Tag::Model() const {
  if (drv_) return drv_->Model();
  return DriverModelFor(force_reader_);
}

base::Status Tag::Close() {
  connected_ = false;
  return tr_->Close();
}

// Tries at least once, even with a zero timeout, and waits out ErrNoChip alone. The deadline is
// tested before each sleep, so the wait can overrun: with a 250 ms poll and a 300 ms timeout,
// quick tries fall at about 0, 250 and 500 ms.
base::Status Tag::WaitForCard(const base::Context& ctx, base::Duration timeout) {
  const auto deadline = base::Context::Clock::now() + timeout;
  for (;;) {
    auto st = connect(ctx);
    if (st) return {};
    if (!st.error().Is(ErrNoChip)) return st;
    if (base::Context::Clock::now() >= deadline) break;
    if (auto st = sleepCtx(ctx, poll_); !st) return st;
  }
  return base::Fail(
      base::Error(ErrNoChip).Rewrite(fmt::format("{} (waited {})", ErrNoChip.text(), base::FormatDuration(timeout))));
}

base::Expected<Bytes> Tag::UID(const base::Context& ctx) {
  if (auto st = connect(ctx); !st) return base::Fail(st.error());
  return drv_->UID(ctx);
}

base::Status Tag::ensureCapabilityContainer(const base::Context& ctx) {
  auto pages = drv_->ReadPages(ctx, kCapabilityPage);
  if (!pages) return base::Fail(pages.error());
  // Only a blank page is written. On NTAG213 this page is one-time programmable: bits can be set
  // but not cleared, so existing content cannot be replaced.
  if ((*pages)[0] == 0 && (*pages)[1] == 0 && (*pages)[2] == 0 && (*pages)[3] == 0) {
    return drv_->WritePage(ctx, kCapabilityPage, kCapabilityContainer);
  }
  return {};
}

base::Status Tag::Write(const base::Context& ctx, std::string_view serial) {
  const std::string url = URLFor(TrimSpace(serial));
  // Encoding comes before connecting, so a URL that cannot be encoded fails without touching the
  // chip.
  auto encoded = EncodeURI(url);
  if (!encoded) return base::Fail(encoded.error());
  if (auto st = connect(ctx); !st) return st;
  if (auto st = ensureCapabilityContainer(ctx); !st) return st;
  Bytes data = std::move(*encoded);
  // Pages are written whole, so the data is padded with zeros to a multiple of four: 30 bytes
  // become 32, filling pages 4 to 11.
  data.resize((data.size() + 3) / 4 * 4, 0);
  for (std::size_t i = 0; i * 4 < data.size(); ++i) {
    const std::size_t page = kFirstUserPage + i;
    // Pages past 39 hold the NTAG213's lock and configuration bytes, which a write must not reach.
    if (page > kLastUserPage) {
      return base::Fail(ErrCapacity, fmt::format("write would run past page {}", kLastUserPage));
    }
    auto chunk = std::span<const std::uint8_t>(data).subspan(i * 4, 4);
    if (auto st = drv_->WritePage(ctx, static_cast<std::uint8_t>(page), chunk); !st) return st;
  }
  return {};
}

base::Expected<std::string> Tag::ReadBack(const base::Context& ctx) {
  if (auto st = connect(ctx); !st) return base::Fail(st.error());
  Bytes buf;
  for (int page = kFirstUserPage; page <= kLastReadPage; page += 4) {
    auto chunk = drv_->ReadPages(ctx, static_cast<std::uint8_t>(page));
    if (!chunk) return base::Fail(chunk.error());
    buf.insert(buf.end(), chunk->begin(), chunk->end());
    auto uri = DecodeURI(buf);
    if (uri) return uri;
    // Malformed here may just mean that the message is not complete yet, so the next four pages
    // are added and the whole buffer is decoded again. Other errors are final. If no read
    // completes a message, the result is ErrNoURIRecord.
    if (!uri.error().Is(ErrMalformedNDEF)) return uri;
  }
  return base::Fail(ErrNoURIRecord);
}

// The single-chip check must come first, since with two chips in the field it is unclear which one
// gets the write. The UID is read before and after to show that the text read back came from the
// chip that was written.
base::Expected<std::string> Tag::WriteVerified(const base::Context& ctx, std::string_view serial) {
  const std::string url = URLFor(TrimSpace(serial));
  if (auto st = EnsureSingleChip(ctx); !st) return base::Fail(st.error());
  auto before = UID(ctx);
  if (!before) return base::Fail(before.error());
  if (auto st = Write(ctx, serial); !st) return base::Fail(st.error());
  auto back = ReadBack(ctx);
  if (!back) return back;
  auto after = UID(ctx);
  if (!after) return base::Fail(after.error());
  // Compared before the text, so a swapped chip is reported as a swap and not as a mismatch.
  if (*before != *after) return base::Fail(ErrChipChanged, fmt::format("{} -> {}", Hex(*before), Hex(*after)));
  if (*back != url) {
    return base::Fail(ErrVerifyMismatch, fmt::format("chip reads {}, wrote {}", base::Quote(*back), base::Quote(url)));
  }
  Signal(ctx, Signal::Success);
  return url;
}

base::Status Tag::EnsureSingleChip(const base::Context& ctx) {
  if (auto st = connect(ctx); !st) return st;
  auto st = drv_->EnsureSingleChip(ctx);
  if (st) return {};
  const base::Error& err = st.error();
  // A cancelled or timed-out check says nothing about the chips, so the reader gives no failure
  // signal.
  if (err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) return st;
  drv_->Signal(ctx, Signal::Failure);
  return st;
}

base::Expected<std::string> Tag::ReadSerial(const base::Context& ctx) {
  if (auto st = EnsureSingleChip(ctx); !st) return base::Fail(st.error());
  auto url = ReadBack(ctx);
  if (!url) return url;
  return SerialFor(*url);
}

base::Expected<std::string> Tag::SerialFor(std::string_view url) const {
  // The strict size test rejects a bare prefix, so a serial returned here is not empty.
  if (url.size() > prefix_.size() && url.starts_with(prefix_)) return std::string(url.substr(prefix_.size()));
  return base::Fail(ErrForeignChip, fmt::format("chip reads {}, expected a {}\u2026 URL", base::Quote(url), prefix_));
}

std::string Tag::URLFor(std::string_view serial) const { return prefix_ + std::string(serial); }

base::Expected<Field> Tag::ScanField(const base::Context& ctx) {
  if (auto st = connect(ctx); !st) return base::Fail(st.error());
  return drv_->ScanField(ctx);
}

void Tag::Signal(const base::Context& ctx, nfc::Signal kind) {
  // Feedback is best effort: a failed connect is dropped and the caller is not told.
  if (!connect(ctx)) return;
  drv_->Signal(ctx, kind);
}

}  // namespace nfc
