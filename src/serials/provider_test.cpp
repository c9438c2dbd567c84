#include "serials/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "binding/recorder_test_util.h"
#include "serialcode/serialcode.h"

namespace serials {
namespace {

namespace fs = std::filesystem;
using binding::testing::Recorder;
using namespace std::chrono;

constexpr char kDead[] = "http://127.0.0.1:1";

// A valid serial whose body is `body` (seven alphabet characters), with its
// last character moved along the alphabet when that body has no check
// character.
std::string Valid(std::string body) {
  for (std::size_t i = 0; i < serialcode::kAlphabet.size(); ++i) {
    if (auto c = serialcode::CheckCharacter(body)) return body + *c;
    auto pos = serialcode::kAlphabet.find(body.back());
    body.back() = serialcode::kAlphabet[(pos + 1) % serialcode::kAlphabet.size()];
  }
  ADD_FAILURE() << "no valid serial near " << body;
  return body;
}

// The body of a valid serial with its check character changed.
std::string Broken(const std::string& body) {
  std::string s = Valid(body);
  s.back() = s.back() == '0' ? '1' : '0';
  return s;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("serials-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    ledger_ = (dir_ / "agent" / "serials-used.jsonl").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::unique_ptr<Provider> Make(std::string endpoint, std::vector<std::string> block, std::string ledger = "",
                                 milliseconds delay = milliseconds(5)) {
    auto p = New(endpoint, "k3y", "", "0.10.1", "st-1", block, ledger.empty() ? ledger_ : ledger, 0, delay);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  std::vector<nlohmann::json> Ledger() {
    std::vector<nlohmann::json> out;
    auto text = base::ReadFile(ledger_);
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  fs::path dir_;
  std::string ledger_;
  Recorder rec_;
};

TEST_F(ProviderTest, BlockIsNormalisedOnceInOrder) {
  std::string a = Valid("AAAAAA1"), b = Valid("BBBBBB1");
  std::string lower = b;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  auto p = Make("", {" " + lower, b, "", "  ", a});
  EXPECT_EQ(p->BlockRemaining(), 2);
  EXPECT_EQ(p->Claim(base::Context::Background())->serial, b);
  EXPECT_EQ(p->Claim(base::Context::Background())->serial, a);
  EXPECT_EQ(p->BlockRemaining(), 0);
}

TEST_F(ProviderTest, ServerSerialsNeverTouchTheBlock) {
  std::string served = Valid("SRV0001");
  std::string lower = served;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  rec_.SetDefault({200, R"({"serial":" )" + lower + R"( ","other":1})"});
  auto p = Make(rec_.URL() + "/", {Valid("BKC0001")});
  auto got = p->Claim(base::Context::Background());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->serial, served);
  EXPECT_EQ(got->source, Source::Server);
  EXPECT_EQ(p->BlockRemaining(), 1);

  auto req = rec_.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/serials/claim");
  EXPECT_EQ(req.body, R"({"station_id":"st-1","agent_version":"0.10.1"})");
  EXPECT_EQ(req.headers.find("Authorization")->second, "Bearer k3y");
  EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");

  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["serial"], served);
  EXPECT_EQ(ledger[0]["source"], "server");
  EXPECT_EQ(ledger[0]["station_id"], "st-1");
  EXPECT_TRUE(ledger[0]["claimed_at"].get<std::string>().ends_with("Z"));
}

TEST_F(ProviderTest, ClaimPathGetsItsSlash) {
  rec_.SetDefault({200, R"({"serial":")" + Valid("SRV0001") + R"("})"});
  auto p = New(rec_.URL(), "", "v2/claim", "0.10.1", "st", {}, ledger_);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Claim(base::Context::Background()).has_value());
  EXPECT_EQ(rec_.Requests().at(0).target, "/v2/claim");
  EXPECT_EQ(rec_.Requests().at(0).headers.count("Authorization"), 0u);
}

TEST_F(ProviderTest, FallsBackToTheBlockAfterTwoFailedAttempts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"server error", 500, ""},
      {"invalid serial", 200, R"({"serial":")" + Broken("SRV0001") + R"("})"},
      {"not json", 200, "nope"},
  };
  for (const auto& tc : cases) {
    fs::remove(ledger_);
    std::size_t before = rec_.Requests().size();
    rec_.SetDefault({tc.status, tc.body});
    std::string first = Valid("BKC0001");
    auto p = Make(rec_.URL(), {Broken("BKC0000"), first, Valid("BKC0002")});
    auto got = p->Claim(base::Context::Background());
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(got->serial, first) << tc.name;
    EXPECT_EQ(got->source, Source::Block) << tc.name;
    EXPECT_EQ(rec_.Requests().size() - before, 2u) << tc.name << ": one retry";
    ASSERT_EQ(Ledger().size(), 1u) << tc.name;
    EXPECT_EQ(Ledger()[0]["source"], "block");
    EXPECT_EQ(p->BlockRemaining(), 1) << tc.name;
  }
}

TEST_F(ProviderTest, LedgerSurvivesARestart) {
  std::string a = Valid("BKC0001"), b = Valid("BKC0002");
  {
    auto p = Make(kDead, {a, b});
    EXPECT_EQ(p->Claim(base::Context::Background())->serial, a);
  }
  fs::create_directories(fs::path(ledger_).parent_path());
  std::ofstream(ledger_, std::ios::app) << "not json\n\n{\"serial\":\"\"}\n";
  auto p = Make(kDead, {a, b});
  EXPECT_EQ(p->ConsumedCount(), 1) << "bad lines are skipped, good ones count";
  EXPECT_EQ(p->BlockRemaining(), 1);
  EXPECT_EQ(p->Claim(base::Context::Background())->serial, b);
  auto gone = p->Claim(base::Context::Background());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrBlockExhausted));
  EXPECT_TRUE(gone.error().message().starts_with("serials: local block exhausted (claim endpoint: claim: POST "))
      << gone.error().message();
}

TEST_F(ProviderTest, RefusedKeyStopsWithoutTheBlock) {
  rec_.SetDefault({401, ""});
  auto p = Make(rec_.URL(), {Valid("BKC0001")});
  auto got = p->Claim(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrKeyRejected));
  EXPECT_EQ(got.error().message(), "serials: API key rejected by claim endpoint");
  EXPECT_EQ(rec_.Requests().size(), 1u) << "no retry";
  EXPECT_EQ(p->BlockRemaining(), 1);
  EXPECT_FALSE(fs::exists(ledger_));
}

TEST_F(ProviderTest, ExhaustedMessages) {
  auto none = Make("", {});
  auto e = none->Claim(base::Context::Background());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "serials: local block exhausted (claim endpoint: no endpoint configured)");

  auto invalid = Make("", {Broken("BKC0001")});
  EXPECT_EQ(invalid->BlockRemaining(), 0);
  e = invalid->Claim(base::Context::Background());
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Is(ErrBlockExhausted));
  EXPECT_EQ(e.error().message(),
            "serials: local block exhausted (1 configured serial(s) failed the check character) (claim endpoint: no "
            "endpoint configured)");

  rec_.SetDefault({200, R"({"serial":"BAD"})"});
  auto bad = Make(rec_.URL(), {});
  e = bad->Claim(base::Context::Background());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "serials: local block exhausted (claim endpoint: serials: invalid serial: server returned \"BAD\": "
            "serialcode: must be 8 characters)");
}

TEST_F(ProviderTest, CancelDuringTheRetryWaitGoesToTheBlock) {
  rec_.SetDefault({500, ""});
  auto p = Make(rec_.URL(), {Valid("BKC0001")}, "", seconds(30));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    rec_.WaitFor(1);
    ctx.Cancel();
  });
  auto start = steady_clock::now();
  auto got = p->Claim(ctx);
  canceller.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->source, Source::Block);
  EXPECT_LT(steady_clock::now() - start, seconds(10)) << "the 30-second wait was cut short";
  EXPECT_EQ(rec_.Requests().size(), 1u);
}

TEST_F(ProviderTest, UnwritableLedgerHandsOutNothing) {
  rec_.SetDefault({200, R"({"serial":")" + Valid("SRV0001") + R"("})"});
  auto p = Make("", {Valid("BKC0001")});
  auto served = Make(rec_.URL(), {});
  // The ledger's folder turns into a regular file after the start: nothing
  // can be appended any more, even by root.
  fs::path folder = fs::path(ledger_).parent_path();
  fs::remove_all(folder);
  std::ofstream(folder) << "x";

  auto got = p->Claim(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Is(ErrBlockExhausted));
  EXPECT_EQ(p->BlockRemaining(), 1) << "the block serial stays available";
  EXPECT_FALSE(served->Claim(base::Context::Background()).has_value()) << "a server serial is not handed out either";
}

TEST_F(ProviderTest, UnreadableLedgerFailsNew) {
  fs::create_directories(ledger_);  // a folder where the file should be
  auto p = New("", "", "", "0.10.1", "st", {}, ledger_);
  EXPECT_FALSE(p.has_value());
}

TEST_F(ProviderTest, ConcurrentBlockClaimsNeverRepeat) {
  std::vector<std::string> block;
  for (int i = 0; block.size() < 40; ++i) {
    if (auto c = serialcode::CheckCharacter(fmt::format("BKC{:04}", i)))
      block.push_back(fmt::format("BKC{:04}{}", i, *c));
  }
  auto p = Make("", block);
  std::mutex mu;
  std::multiset<std::string> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        auto c = p->Claim(base::Context::Background());
        if (!c) continue;
        std::lock_guard lock(mu);
        got.insert(c->serial);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.size(), 40u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 40u);
  EXPECT_EQ(Ledger().size(), 40u);
}

}  // namespace
}  // namespace serials
