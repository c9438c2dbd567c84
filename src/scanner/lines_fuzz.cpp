// libFuzzer target: any byte stream, cut into reads of any size, splits into
// lines without a crash; no line holds a line end, and the limit holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scanner/lines.h"

namespace {

// Reads the input in pieces whose sizes come from the input's first byte.
class PieceReader : public scanner::Reader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    if (at_ >= size_) return 0;
    std::size_t n = std::min({buf.size(), size_ - at_, piece_});
    std::copy(data_ + at_, data_ + at_ + n, buf.data());
    at_ += n;
    return n;
  }
  base::Status Close() override { return {}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  constexpr std::size_t kMax = 256;
  for (auto ends : {scanner::LineEnds::CrOrLf, scanner::LineEnds::Lf}) {
    PieceReader r(data + 1, size - 1, piece);
    (void)scanner::ReadLines(r, ends, kMax, [&](std::string line) {
      if (line.size() >= kMax) std::abort();
      if (line.find('\n') != std::string::npos) std::abort();
      if (ends == scanner::LineEnds::CrOrLf && line.find('\r') != std::string::npos) std::abort();
      return true;
    });
  }
  return 0;
}
