// libFuzzer target: the record encoder. Whatever the texts hold, a frame is
// one event whose data line is JSON that reads back as the same texts (with
// invalid UTF-8 as U+FFFD) and carries no markup characters or line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "station/records.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  auto part = [&](std::size_t i) { return parts[i % parts.size()]; };

  station::State s;
  // The fill state is one of a fixed set of words; the text of part 0 goes
  // through the directions instead.
  s.state = static_cast<station::FillState>(in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 12);
  s.sig = part(0);
  s.rx = part(1);
  s.serial = part(2);
  s.message = part(3);
  s.uids = {part(4), part(5)};
  s.ts = part(6);
  station::LinkRow row{"l1",
                       station::LastFour(part(1)),
                       station::LastFour(part(2)),
                       station::LinkState::Linked,
                       part(3),
                       part(6),
                       part(2),
                       0};
  station::Links links{{row}, part(0)};
  station::Batch batch;
  batch.rows = {{part(2), station::BatchStatus::Failed, part(1), part(3), part(6)}};
  batch.message = part(4);

  for (const station::Record& r : {station::Record(s), station::Record(links), station::Record(batch)}) {
    std::string frame = station::Frame(r);
    const std::string head = "event: station\ndata: ";
    Check(frame.starts_with(head) && frame.ends_with("\n\n"));
    std::string body = frame.substr(head.size(), frame.size() - head.size() - 2);
    Check(body.find_first_of("<>&\n\r") == std::string::npos);
    auto j = nlohmann::json::parse(body);  // throws, and so fails, on anything but JSON
    Check(j["type"] == station::TypeOf(r));
    if (const auto* st = std::get_if<station::State>(&r)) {
      Check(j["state"] == station::Word(st->state));
      if (!st->sig.empty()) Check(j["sig"] == base::ToValidUTF8(st->sig));
      if (!st->rx.empty()) Check(j["rx"] == base::ToValidUTF8(st->rx));
      if (!st->message.empty()) Check(j["message"] == base::ToValidUTF8(st->message));
      Check(j["uids"][1] == base::ToValidUTF8(st->uids[1]));
    }
    if (std::holds_alternative<station::Links>(r)) {
      Check(!j["rows"][0].contains("serial"));
      Check(j["rows"][0].value("serial4", "") == base::ToValidUTF8(row.serial4));
    }
  }
  return 0;
}
