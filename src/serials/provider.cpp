#include "serials/provider.h"

#include <algorithm>
#include <cctype>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/quote.h"
#include "base/time.h"
#include "binding/request.h"
#include "serialcode/serialcode.h"

namespace serials {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDefaultClaimPath = "/api/serials/claim";
constexpr int kDefaultAttempts = 2;
constexpr base::Duration kDefaultRetryDelay = std::chrono::milliseconds(250);

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// How much of a line that does not decode its log line shows.
constexpr std::size_t kShownBytes = 60;

// The serial a ledger line records; nothing when the line does not decode
// as an entry ("" for an entry with an empty serial).
std::optional<std::string> EntrySerial(std::string_view line) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto s = j.find("serial");
  if (s == j.end() || !s->is_string()) return std::nullopt;
  return serialcode::Normalize(s->get<std::string>());
}

// The serials a line that does not decode may still name: every run of
// letters and digits that is a valid serial. A line torn by a crash (or two
// lines run together) can hold the serial of a claim that was handed out.
std::vector<std::string> SerialsNamedIn(std::string_view line) {
  std::vector<std::string> out;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < line.size();) {
    if (!word(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && word(line[j])) ++j;
    std::string_view token = line.substr(i, j - i);
    if (token.size() == serialcode::kLength && serialcode::Validate(token)) {
      std::string serial = serialcode::Normalize(token);
      if (std::find(out.begin(), out.end(), serial) == out.end()) out.push_back(std::move(serial));
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string_view SourceName(Source s) {
  switch (s) {
    case Source::Server:
      return "server";
    case Source::Block:
      return "block";
  }
  return "unknown";
}

base::Expected<std::string> DefaultLedgerFile() {
  auto dir = base::AppDir();
  if (!dir) return base::Fail(dir.error());
  return base::PathToUTF8(base::PathFromUTF8(*dir) / "serials-used.jsonl");
}

base::Expected<std::unique_ptr<Provider>> New(std::string_view endpoint, std::string api_key, std::string claim_path,
                                              std::string version, std::string station_id,
                                              const std::vector<std::string>& block, std::string ledger_file,
                                              int attempts, base::Duration retry_delay,
                                              std::shared_ptr<binding::HttpClient> http) {
  std::unique_ptr<Provider> p(new Provider());
  if (ledger_file.empty()) {
    auto def = DefaultLedgerFile();
    if (!def) return base::Fail(def.error());
    ledger_file = std::move(*def);
  }
  p->ledger_file_ = std::move(ledger_file);
  p->http_ = http ? std::move(http) : binding::NewHttpClient(binding::kDefaultTimeout);
  if (claim_path.empty()) claim_path = kDefaultClaimPath;
  if (!claim_path.starts_with('/')) claim_path.insert(0, "/");
  p->claim_path_ = std::move(claim_path);
  p->endpoint_ = binding::TrimEndpoint(endpoint);
  p->api_key_ = std::move(api_key);
  p->version_ = std::move(version);
  p->station_id_ = std::move(station_id);
  p->attempts_ = attempts < 1 ? kDefaultAttempts : attempts;
  p->retry_delay_ = retry_delay < base::Duration(1) ? kDefaultRetryDelay : retry_delay;

  std::unordered_set<std::string> seen;
  for (const auto& entry : block) {
    std::string s = serialcode::Normalize(entry);
    if (s.empty() || !seen.insert(s).second) continue;
    p->block_.push_back(std::move(s));
  }

  // Read under the ledger's lock, so that a line another station is
  // appending right now is not mistaken for a torn one.
  auto ledger = base::LockedLineFile::OpenExisting(p->ledger_file_);
  if (!ledger && !ledger.error().Is(base::ErrNotExist)) {
    return base::Fail(ledger.error().Wrap("read serial ledger"));
  }
  if (ledger) {
    auto content = ledger->ReadFrom(0);
    if (!content) return base::Fail(content.error().Wrap("read serial ledger"));
    auto id = ledger->Id();
    std::lock_guard lock(p->mu_);
    if (id) p->ledger_file_id_ = *id;
    p->AbsorbLocked(*content);
  }
  return p;
}

void Provider::AbsorbLocked(std::string_view content) {
  ledger_read_ += content.size();
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view raw = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    std::uint64_t number = ledger_lines_ + 1;
    if (nl != std::string_view::npos) ++ledger_lines_;
    std::string_view line = serialcode::TrimSpace(raw);
    if (line.empty()) continue;
    if (auto serial = EntrySerial(line)) {
      if (!serial->empty()) consumed_.insert(std::move(*serial));
      continue;
    }
    // A line that does not decode still spends every serial it names: a
    // serial handed out must never come round again.
    std::vector<std::string> named = SerialsNamedIn(line);
    std::string shown = base::Quote(line.substr(0, kShownBytes)) + (line.size() > kShownBytes ? "..." : "");
    if (named.empty()) {
      base::Logf("ledger", "{} line {} does not decode, skipped: {}", ledger_file_, number, shown);
      continue;
    }
    base::Logf("ledger", "{} line {} does not decode: {}; counted as used: {}", ledger_file_, number, shown,
               fmt::join(named, ", "));
    for (auto& s : named) consumed_.insert(std::move(s));
  }
}

base::Expected<base::LockedLineFile> Provider::OpenLedgerLocked() {
  auto ledger = base::LockedLineFile::Open(ledger_file_);
  if (!ledger) return base::Fail(ledger.error().Wrap("record serial in the ledger"));
  auto size = ledger->Size();
  if (!size) return base::Fail(size.error().Wrap("read serial ledger"));
  // A ledger replaced by another file (restored from a copy, say), or shorter
  // than what was read of it, is read again from its start: what was read of
  // the old one says nothing of where the new one's lines begin (consumed_
  // only ever grows).
  auto id = ledger->Id();
  if (!id) return base::Fail(id.error().Wrap("read serial ledger"));
  if (ledger_file_id_ && *ledger_file_id_ != *id) {
    base::Logf("ledger", "{} is another file than the one read before; reading it from its start", ledger_file_);
    ledger_read_ = ledger_lines_ = 0;
  }
  ledger_file_id_ = *id;
  if (*size < ledger_read_) ledger_read_ = ledger_lines_ = 0;
  if (*size > ledger_read_) {
    auto content = ledger->ReadFrom(ledger_read_);
    if (!content) return base::Fail(content.error().Wrap("read serial ledger"));
    AbsorbLocked(*content);
  }
  return ledger;
}

base::Expected<Claimed> Provider::Claim(const base::Context& ctx) {
  base::Error service_err = base::Error::Msg("no endpoint configured");
  // A serial the ledger already lists is on a chip already (a block serial
  // the service never heard of, or one it handed out before): it is not
  // taken again, and the service is asked once more.
  for (int round = 0; !endpoint_.empty() && round < attempts_; ++round) {
    auto got = ClaimFromService(ctx);
    if (!got) {
      if (got.error().Is(ErrKeyRejected)) return base::Fail(got.error());
      service_err = got.error();
      break;
    }
    std::lock_guard lock(mu_);
    auto ledger = OpenLedgerLocked();
    if (!ledger) return base::Fail(ledger.error());
    if (consumed_.contains(*got)) {
      base::Logf("claim", "the service handed out {}, which {} already lists as used; not taken", base::LogText(*got),
                 ledger_file_);
      service_err = base::Error(ErrInvalidSerial, fmt::format("server returned {}, already used here", *got));
      continue;
    }
    if (auto st = RecordLocked(*ledger, *got, Source::Server); !st) return base::Fail(st.error());
    return Claimed{std::move(*got), Source::Server};
  }
  auto from_block = ClaimFromBlock();
  if (from_block) return Claimed{std::move(*from_block), Source::Block};
  const base::Error& e = from_block.error();
  return base::Fail(e.Rewrite(fmt::format("{} (claim endpoint: {})", e, service_err)));
}

base::Expected<std::string> Provider::ClaimFromService(const base::Context& ctx) {
  base::Expected<std::string> last = base::Failf("claim: no attempt made");
  for (int i = 0; i < attempts_; ++i) {
    if (i > 0 && ctx.WaitFor(retry_delay_)) return base::Fail(*ctx.Err());
    last = ClaimOnce(ctx);
    if (last) return last;
    const base::Error& e = last.error();
    if (e.Is(ErrKeyRejected) || e.Is(base::ErrCanceled) || e.Is(base::ErrDeadlineExceeded)) return last;
  }
  return last;
}

base::Expected<std::string> Provider::ClaimOnce(const base::Context& ctx) {
  Json body;
  body["station_id"] = station_id_;
  body["agent_version"] = version_;
  auto resp = http_->Do(ctx, binding::CloudRequest("POST", endpoint_, claim_path_, {}, api_key_, Dump(body)));
  if (!resp) return base::Fail(resp.error().Wrap("claim"));
  if (resp->status == 401) return base::Fail(ErrKeyRejected);
  if (!resp->OK()) return base::Failf("claim: server returned status {}", resp->status);
  Json j = Json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("claim: decode response: not a JSON object");
  std::string raw;
  if (auto s = j.find("serial"); s != j.end() && !s->is_null()) {
    if (!s->is_string()) return base::Failf("claim: decode response: serial: not a string");
    raw = s->get<std::string>();
  }
  std::string serial = serialcode::Normalize(raw);
  if (auto st = serialcode::Validate(serial); !st) {
    return base::Fail(ErrInvalidSerial, fmt::format("server returned {}: {}", base::Quote(raw), st.error()));
  }
  return serial;
}

base::Expected<std::string> Provider::ClaimFromBlock() {
  std::lock_guard lock(mu_);
  // The first serial neither consumed nor invalid, and how many invalid ones
  // came before it.
  auto scan = [this](int& invalid) -> const std::string* {
    invalid = 0;
    for (const auto& s : block_) {
      if (consumed_.contains(s)) continue;
      if (!serialcode::Validate(s)) {
        ++invalid;
        continue;
      }
      return &s;
    }
    return nullptr;
  };
  int invalid = 0;
  // The ledger stays locked from the look at what other stations claimed to
  // the append of this claim, so two stations on one ledger never take the
  // same serial. A block used up already stays used up: the ledger is not
  // opened for it.
  if (scan(invalid) != nullptr) {
    auto ledger = OpenLedgerLocked();
    if (!ledger) return base::Fail(ledger.error());
    if (const std::string* s = scan(invalid)) {
      if (auto st = RecordLocked(*ledger, *s, Source::Block); !st) return base::Fail(st.error());
      return *s;
    }
  }
  if (invalid == 0) return base::Fail(ErrBlockExhausted);
  return base::Fail(base::Error(ErrBlockExhausted)
                        .Rewrite(fmt::format("{} ({} configured serial(s) failed the check character)",
                                             ErrBlockExhausted.text(), invalid)));
}

base::Status Provider::RecordLocked(base::LockedLineFile& ledger, const std::string& serial, Source source) {
  Json entry;
  entry["serial"] = serial;
  entry["source"] = SourceName(source);
  entry["station_id"] = station_id_;
  entry["claimed_at"] = base::FormatRFC3339Nano(base::InUTC(base::Now().instant));
  if (auto st = ledger.AppendLine(Dump(entry)); !st) {
    return base::Fail(st.error().Wrap("record serial in the ledger"));
  }
  consumed_.insert(serial);
  return {};
}

int Provider::BlockRemaining() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : block_) n += !consumed_.contains(s) && serialcode::Validate(s).has_value();
  return n;
}

int Provider::ConsumedCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(consumed_.size());
}

}  // namespace serials
