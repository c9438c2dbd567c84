#include "serials/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/log.h"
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

// The service hands out a serial this station has already written on a chip
// (a block serial it never heard of): it is not taken, and the service is
// asked again; when it keeps offering it, the block or a clear error follows.
TEST_F(ProviderTest, AServerSerialTheLedgerListsIsNeverTakenAgain) {
  const std::string used = Valid("BKC0001"), fresh = Valid("SRV0002"), spare = Valid("BKC0003");
  auto offline = Make(kDead, {used});
  ASSERT_EQ(offline->Claim(base::Context::Background())->serial, used);
  const std::string usedLine = R"({"serial":")" + used + R"("})";
  struct Case {
    const char* name;
    std::vector<binding::testing::Answer> answers;  // then `used` again and again
    std::vector<std::string> block;
    std::string serial;  // empty: no serial at all
    Source source;
    std::size_t requests;
  } cases[] = {
      {"the second answer is fresh",
       {{200, usedLine}, {200, R"({"serial":")" + fresh + R"("})"}},
       {},
       fresh,
       Source::Server,
       2},
      {"always the used one, a block serial follows", {}, {used, spare}, spare, Source::Block, 2},
      {"always the used one, nothing else", {}, {}, "", Source::Server, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::size_t before = rec_.Requests().size();
    std::size_t lines = Ledger().size();
    rec_.SetDefault({200, usedLine});
    rec_.Script(tc.answers);
    auto p = Make(rec_.URL(), tc.block);
    auto got = p->Claim(base::Context::Background());
    EXPECT_EQ(rec_.Requests().size() - before, tc.requests);
    if (tc.serial.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrBlockExhausted)) << got.error().message();
      EXPECT_NE(got.error().message().find("server returned " + used + ", already used here"), std::string::npos)
          << got.error().message();
      EXPECT_EQ(Ledger().size(), lines);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->serial, tc.serial);
    EXPECT_EQ(got->source, tc.source);
    ASSERT_EQ(Ledger().size(), lines + 1);
    EXPECT_EQ(Ledger().back()["serial"], tc.serial);
  }
  int listed = 0;
  for (const auto& e : Ledger()) listed += e["serial"] == used;
  EXPECT_EQ(listed, 1);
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

// Serials of a block: BKC0000… on, those bodies that have a check character.
std::vector<std::string> Block(int n) {
  std::vector<std::string> block;
  for (int i = 0; static_cast<int>(block.size()) < n; ++i) {
    if (auto c = serialcode::CheckCharacter(fmt::format("BKC{:04}", i)))
      block.push_back(fmt::format("BKC{:04}{}", i, *c));
  }
  return block;
}

// Claims until the block is used up.
std::vector<std::string> ClaimAll(Provider& p) {
  std::vector<std::string> got;
  for (;;) {
    auto c = p.Claim(base::Context::Background());
    if (!c) {
      EXPECT_TRUE(c.error().Is(ErrBlockExhausted)) << c.error().message();
      return got;
    }
    got.push_back(c->serial);
  }
}

// Lines the process logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() { base::SetLogOutput(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A ledger whose last line was torn by a crash (or, written by an older
// program, joined onto by the next entry) never lets a serial out twice,
// however often the station restarts.
TEST_F(ProviderTest, TornLedgerNeverYieldsASerialTwice) {
  std::vector<std::string> block = Block(6);
  const std::string a = block[0];
  const std::string b = block[1];
  std::string whole_a = fmt::format(R"({{"serial":"{}","source":"block","station_id":"st-1","claimed_at":"x"}})", a);
  struct Case {
    std::string name;
    std::string tail;             // after a's whole line
    std::set<std::string> spent;  // serials the tail names
  } cases[] = {
      {"torn after the serial", fmt::format(R"({{"serial":"{}","source":"block","s)", b), {b}},
      {"torn right after the serial", fmt::format(R"({{"serial":"{})", b), {b}},
      {"torn inside the serial", R"({"serial":"BKC00)", {}},
      {"joined by the next entry",
       fmt::format(R"({{"serial":"{}","source":"block","s{{"serial":"{}","source":"block","station_id":"st-1"}})", b,
                   b) +
           "\n",
       {b}},
  };
  for (const auto& c : cases) {
    fs::remove_all(fs::path(ledger_).parent_path());
    fs::create_directories(fs::path(ledger_).parent_path());
    std::ofstream(ledger_, std::ios::binary) << whole_a << "\n" << c.tail;
    LogCapture log;
    std::multiset<std::string> handed_out = {a};
    handed_out.insert(c.spent.begin(), c.spent.end());
    for (int restart = 0; restart < 3; ++restart) {
      auto p = Make("", block);
      EXPECT_EQ(p->BlockRemaining(), static_cast<int>(block.size() - c.spent.size()) - 1 - restart) << c.name;
      // One claim per run, and the rest on the last one.
      if (restart < 2) {
        auto got = p->Claim(base::Context::Background());
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
        handed_out.insert(got->serial);
      } else {
        for (auto& s : ClaimAll(*p)) handed_out.insert(s);
      }
    }
    std::set<std::string> distinct(handed_out.begin(), handed_out.end());
    EXPECT_EQ(distinct.size(), handed_out.size()) << c.name << ": a serial was handed out twice";
    EXPECT_EQ(distinct.size(), block.size()) << c.name << ": every serial was handed out once";
    // The entries written after the torn line each stand on a line of their
    // own and decode.
    auto text = base::ReadFile(ledger_);
    std::istringstream in(*text);
    int decoded = 0;
    for (std::string line; std::getline(in, line);) {
      decoded += !nlohmann::json::parse(line, nullptr, false).is_discarded();
    }
    EXPECT_EQ(decoded, static_cast<int>(1 + block.size() - 1 - c.spent.size())) << c.name << "\n" << *text;
    // Each start names the line that did not decode: file, line and bytes.
    std::string first = c.tail.substr(0, 10);
    EXPECT_NE(log.Text().find(fmt::format("[ledger] {} line 2 does not decode", ledger_)), std::string::npos)
        << c.name << "\n"
        << log.Text();
    if (!c.spent.empty()) {
      EXPECT_NE(log.Text().find("counted as used: " + b), std::string::npos) << c.name << "\n" << log.Text();
    }
  }
}

// The station's reported fault: the disk gave out part way through a
// ledger line. The claim fails and leaves no trace; the serial is handed
// out later, once, and its line decodes at the next start.
TEST_F(ProviderTest, LedgerWriteFailingAtAnyByteHandsOutNothingTwice) {
  std::vector<std::string> block = Block(2);
  auto p = Make("", block);
  ASSERT_EQ(p->Claim(base::Context::Background())->serial, block[0]);
  std::string before = *base::ReadFile(ledger_);
  // One entry is about as long as another (the time's digits vary): a fault
  // past the end of the line falls on its last byte.
  std::size_t line_size = before.size();
  for (std::size_t at = 0; at < line_size; ++at) {
    int calls = 0;
    base::ScopedWriteFaults faults([&](std::size_t asked) -> std::optional<base::WriteFault> {
      using K = base::WriteFault::Kind;
      if (calls++ == 0 && at > 0) return base::WriteFault{K::Short, std::min(at, asked - 1)};
      return base::WriteFault{at % 2 ? K::NoSpace : K::IO, 0};
    });
    auto got = p->Claim(base::Context::Background());
    ASSERT_FALSE(got.has_value()) << "at byte " << at;
    EXPECT_FALSE(got.error().Is(ErrBlockExhausted)) << got.error().message();
    EXPECT_EQ(*base::ReadFile(ledger_), before) << "at byte " << at;
  }
  EXPECT_EQ(p->BlockRemaining(), 1);
  ASSERT_EQ(p->Claim(base::Context::Background())->serial, block[1]);
  auto again = Make("", block);
  EXPECT_EQ(again->ConsumedCount(), 2);
  EXPECT_EQ(again->BlockRemaining(), 0);
  EXPECT_EQ(Ledger().size(), 2u);
}

// Two stations pointed at one ledger: each claim looks at what the other
// claimed meanwhile.
// The ledger is replaced while a station runs (restored from a copy that
// lists more): the station reads the new file from its start, not from
// where it had got to in the old one, and hands out none of what it lists.
TEST_F(ProviderTest, AReplacedLedgerIsReadFromItsStart) {
  std::vector<std::string> block = Block(4);
  std::string old_entry = R"({"serial":")" + block[3] + R"(","source":"block","station_id":"st-2"})";
  fs::create_directories(fs::path(ledger_).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(ledger_, old_entry + "\n"));
  auto p = Make("", block);
  // Longer than the old one, so only its stamp tells that it is another
  // file; where the old one ended, the new one has a line naming no serial.
  std::string filler = R"({"serial":"","note":")" + std::string(300, 'x') + R"("})";
  ASSERT_TRUE(base::WriteFileAtomic(ledger_, R"({"serial":")" + block[0] + "\"}\n" + filler + "\n" + old_entry + "\n"));
  base::SetLogOutput([](std::string_view) {});
  auto next = p->Claim(base::Context::Background());
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->serial, block[1]) << block[0] << " is listed in the new ledger";
}

TEST_F(ProviderTest, TwoProvidersOnOneLedgerNeverRepeat) {
  std::vector<std::string> block = Block(40);
  auto one = Make("", block);
  auto two = Make("", block);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    Provider& p = i % 2 ? *two : *one;
    got.push_back(p.Claim(base::Context::Background())->serial);
  }
  EXPECT_EQ(got, std::vector<std::string>(block.begin(), block.begin() + 4)) << "in turn, in the block's order";
  EXPECT_EQ(Make("", block)->BlockRemaining(), 36);

  std::mutex mu;
  std::multiset<std::string> all(got.begin(), got.end());
  std::vector<std::thread> threads;
  for (Provider* p : {one.get(), two.get(), one.get(), two.get()}) {
    threads.emplace_back([&, p] {
      for (auto& s : ClaimAll(*p)) {
        std::lock_guard lock(mu);
        all.insert(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), block.size());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), block.size());
  EXPECT_EQ(Ledger().size(), block.size());
}

}  // namespace
}  // namespace serials
