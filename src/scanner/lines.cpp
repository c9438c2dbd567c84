#include "scanner/lines.h"

#include <algorithm>
#include <vector>

namespace scanner {
namespace {

// Holds the bytes of the line in progress (and whatever follows it) and
// finds line ends without scanning a byte twice.
class Splitter {
 public:
  Splitter(LineEnds ends, std::size_t max) : ends_(ends), max_(max) {}

  // How many bytes may be read now; 0 when the line in progress fills the
  // whole allowance without an end.
  std::size_t Room() const { return max_ - (buf_.size() - start_); }

  void Append(const char* data, std::size_t n) {
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    buf_.append(data, n);
  }

  // The next whole line, if one is in hand.
  bool Next(std::string& line) {
    for (; scanned_ < buf_.size(); ++scanned_) {
      char c = buf_[scanned_];
      if (c == '\n' || (c == '\r' && ends_ == LineEnds::CrOrLf)) {
        line.assign(buf_, start_, scanned_ - start_);
        std::size_t next = scanned_ + 1;
        if (c == '\r' && next < buf_.size() && buf_[next] == '\n') ++next;
        if (c == '\n' && ends_ == LineEnds::Lf && !line.empty() && line.back() == '\r') line.pop_back();
        start_ = scanned_ = next;
        return true;
      }
    }
    return false;
  }

  // What is left at the end of the stream, as a last line.
  bool Rest(std::string& line) {
    if (start_ >= buf_.size()) return false;
    line.assign(buf_, start_);
    if (ends_ == LineEnds::Lf && line.back() == '\r') line.pop_back();
    start_ = scanned_ = buf_.size();
    return true;
  }

 private:
  LineEnds ends_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // where the line in progress begins
  std::size_t scanned_ = 0;  // bytes before this hold no line end
};

}  // namespace

base::Status ReadLines(Reader& r, LineEnds ends, std::size_t max, const std::function<bool(std::string)>& emit) {
  Splitter split(ends, max);
  std::vector<char> chunk(4096);
  std::string line;
  for (;;) {
    std::size_t room = split.Room();
    if (room == 0) return base::Fail(ErrLineTooLong);
    std::size_t want = std::min(room, chunk.size());
    auto n = r.Read(std::span<char>(chunk.data(), want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (split.Rest(line) && !emit(std::move(line))) return {};
      return {};
    }
    split.Append(chunk.data(), *n);
    while (split.Next(line)) {
      if (!emit(std::move(line))) return {};
    }
  }
}

}  // namespace scanner
