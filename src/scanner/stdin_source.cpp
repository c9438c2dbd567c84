#include "scanner/stdin_source.h"

#include <utility>

#include "scanner/lines.h"
#include "serialcode/serialcode.h"

namespace scanner {

StdinSource::StdinSource(std::shared_ptr<Reader> stream) : stream_(std::move(stream)) {
  task_.Go([this](const base::Context&) { run(); });
}

StdinSource::~StdinSource() {
  Close();
  task_.Join();
}

std::unique_ptr<StdinSource> NewReaderSource(std::shared_ptr<Reader> stream) {
  return std::unique_ptr<StdinSource>(new StdinSource(std::move(stream)));
}

std::unique_ptr<StdinSource> NewStdinSource() { return NewReaderSource(OpenStdin()); }

base::Status StdinSource::Close() {
  if (task_.Stopped()) return {};
  task_.Stop();
  return stream_->Close();
}

void StdinSource::run() {
  // The end of input, a read error and an over-long line all end the source
  // the same way: the consumer sees Scans() close.
  (void)ReadLines(*stream_, LineEnds::Lf, kStdinLineMax, [this](std::string line) {
    std::string_view trimmed = serialcode::TrimSpace(line);
    if (trimmed.empty()) return true;
    return out_.Send(std::string(trimmed), done_);
  });
  out_.Close();
}

}  // namespace scanner
