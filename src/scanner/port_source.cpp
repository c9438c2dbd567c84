/*
 * Runs one background task that opens the port, cuts its bytes into lines and sends them to the
 * scan channel, then pauses and opens again when the port fails. Close runs on another thread: it
 * stops the task, closes the current port to wake a waiting read, and waits for the task to
 * finish. The two share the current port under mu_.
 */
#include "scanner/port_source.h"

#include <utility>

#include "scanner/lines.h"
#include "serialcode/serialcode.h"

namespace scanner {

std::string_view StateName(PortState s) {
  switch (s) {
    case PortState::Connected:
      return "connected";
    case PortState::Waiting:
      return "waiting";
    case PortState::Closed:
      return "closed";
  }
  return "";
}

PortSource::PortSource(Config cfg, std::shared_ptr<Port> open)
    : cfg_(std::move(cfg)), ended_(base::Context::WithCancel(base::Context::Background())) {
  // Defaults are filled in before the task starts, because run reads cfg_ without a lock.
  if (cfg_.Baud < 1) cfg_.Baud = kDefaultBaud;
  if (cfg_.RetryInterval < base::Duration(1)) cfg_.RetryInterval = kDefaultRetryInterval;
  if (!cfg_.Open) {
    cfg_.Open = [baud = cfg_.Baud](const std::string& name) { return OpenPort(name, baud); };
  }
  task_.Go([this, port = std::move(open)](const base::Context&) mutable { run(std::move(port)); });
}

PortSource::~PortSource() {
  Close();
  // Close returns when run signals its end; Join also waits for the task itself before the members
  // are destroyed.
  task_.Join();
}

std::unique_ptr<PortSource> NewPortSource(Config cfg) {
  return std::unique_ptr<PortSource>(new PortSource(std::move(cfg), nullptr));
}

base::Expected<std::unique_ptr<PortSource>> OpenSerialPort(const std::string& port) {
  auto open = OpenPort(port, kDefaultBaud);
  if (!open) return base::Fail(open.error());
  Config cfg;
  cfg.Port = port;
  cfg.Baud = kDefaultBaud;
  cfg.RetryInterval = kDefaultRetryInterval;
  // Handing over the open port makes run skip its first open.
  return std::unique_ptr<PortSource>(new PortSource(std::move(cfg), std::move(*open)));
}

base::Status PortSource::Close() {
  // Must come before cur_ is read: run either sees the stop under mu_ and closes its new port, or
  // has already stored it for the code below.
  task_.Stop();
  std::shared_ptr<Port> cur;
  {
    std::lock_guard lock(mu_);
    cur = cur_;
  }
  // run closes the same port as well, so a Port must accept a second Close.
  if (cur) cur->Close();
  ended_.Wait();
  return {};
}

bool PortSource::handOver(std::string line) {
  std::string_view trimmed = serialcode::TrimSpace(line);
  // Blank lines, such as one left by a split CR LF, are skipped and reading goes on.
  if (trimmed.empty()) return true;
  return out_.Send(std::string(trimmed), done_);
}

void PortSource::run(std::shared_ptr<Port> port) {
  for (;;) {
    if (!port) {
      auto opened = cfg_.Open(cfg_.Port);
      if (opened) {
        port = std::move(*opened);
      } else {
        report(PortState::Waiting, opened.error());
      }
    }
    if (port) {
      {
        std::unique_lock lock(mu_);
        if (done_.Done()) {
          // report locks mu_ itself, so holding it here would deadlock.
          lock.unlock();
          port->Close();
          report(PortState::Closed);
          break;
        }
        cur_ = port;
      }
      report(PortState::Connected);
      auto st = ReadLines(*port, LineEnds::CrOrLf, kPortLineMax,
                          [this](std::string line) { return handOver(std::move(line)); });
      port->Close();
      {
        std::lock_guard lock(mu_);
        cur_.reset();
      }
      port.reset();
      // A read ended by Close is reported as Closed, not as a lost port.
      if (done_.Done()) {
        report(PortState::Closed);
        break;
      }
      // A plain end of stream also means waiting, but carries no error.
      report(PortState::Waiting, st ? std::nullopt : std::optional<base::Error>(st.error()));
    }
    if (done_.WaitFor(cfg_.RetryInterval)) break;
  }
  // Closed before ended_ is signalled, so the channel is already closed when Close returns.
  out_.Close();
  ended_.Cancel();
}

void PortSource::report(PortState state, std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    // Repeated failed opens report Waiting just once, with the first error.
    if (last_ == state) return;
    last_ = state;
  }
  // Called outside the lock, on the reading task; a callback that called Close would wait for its
  // own task.
  if (cfg_.OnState) cfg_.OnState(state, err);
}

}  // namespace scanner
