#include "serials/provider.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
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

// The serials listed in the ledger; lines that do not decode are skipped.
std::unordered_set<std::string> ParseLedger(std::string_view content) {
  std::unordered_set<std::string> serials;
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = serialcode::TrimSpace(content.substr(0, nl));
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto s = j.find("serial");
    if (s == j.end() || !s->is_string()) continue;
    std::string serial = serialcode::Normalize(s->get<std::string>());
    if (!serial.empty()) serials.insert(std::move(serial));
  }
  return serials;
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

  auto content = base::ReadFile(p->ledger_file_);
  if (!content && !content.error().Is(base::ErrNotExist)) {
    return base::Fail(content.error().Wrap("read serial ledger"));
  }
  if (content) p->consumed_ = ParseLedger(*content);
  return p;
}

base::Expected<Claimed> Provider::Claim(const base::Context& ctx) {
  base::Error service_err = base::Error::Msg("no endpoint configured");
  if (!endpoint_.empty()) {
    auto got = ClaimFromService(ctx);
    if (got) {
      std::lock_guard lock(mu_);
      if (auto st = RecordLocked(*got, Source::Server); !st) return base::Fail(st.error());
      return Claimed{std::move(*got), Source::Server};
    }
    if (got.error().Is(ErrKeyRejected)) return base::Fail(got.error());
    service_err = got.error();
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
  int invalid = 0;
  for (const auto& s : block_) {
    if (consumed_.contains(s)) continue;
    if (!serialcode::Validate(s)) {
      ++invalid;
      continue;
    }
    if (auto st = RecordLocked(s, Source::Block); !st) return base::Fail(st.error());
    return s;
  }
  if (invalid == 0) return base::Fail(ErrBlockExhausted);
  return base::Fail(base::Error(ErrBlockExhausted)
                        .Rewrite(fmt::format("{} ({} configured serial(s) failed the check character)",
                                             ErrBlockExhausted.text(), invalid)));
}

base::Status Provider::RecordLocked(const std::string& serial, Source source) {
  Json entry;
  entry["serial"] = serial;
  entry["source"] = SourceName(source);
  entry["station_id"] = station_id_;
  entry["claimed_at"] = base::FormatRFC3339Nano(base::InUTC(base::Now().instant));
  if (auto st = base::AppendLineSync(ledger_file_, Dump(entry)); !st) {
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
