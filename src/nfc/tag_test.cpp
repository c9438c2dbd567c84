/*
 * Pins down how a Tag behaves towards its reader, down to exact command bytes and error texts,
 * without real hardware. Tests about single exchanges script them on a ScriptedTransport, which
 * pairs expected commands with canned answers, and check Done() to see that the script was used
 * up. Tests of whole write-and-verify cycles run on the simulated reader, whose memory, UID and
 * signals they can change or inspect. New opens nothing: the first operation that needs the chip
 * connects, and the connects counter shows when that happened. Transports are held by shared_ptr
 * so a test can still examine one after giving it to a Tag.
 */
#include "nfc/tag.h"

#include <gtest/gtest.h>

#include "nfc/memory_transport.h"
#include "nfc/ndef.h"
#include "nfc/scripted_test.h"

namespace nfc {
namespace {

using testing::H;
using testing::LogCapture;
using testing::ScriptedTransport;

const base::Context kBg = base::Context::Background();

// Uses EXPECT because the ASSERT macros can return only from a void function. A failure therefore
// does not stop here, and the result is dereferenced next, so pass a config that New accepts.
std::unique_ptr<Tag> MustNew(Config cfg) {
  auto t = New(std::move(cfg));
  EXPECT_TRUE(t) << t.error().message();
  return std::move(*t);
}

TEST(Tag, NewNeedsATransportAndAppliesDefaults) {
  auto none = New(Config{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nfc: Config.Transport is required");

  auto tr = std::make_shared<ScriptedTransport>();
  auto tag = MustNew({.Transport = tr});
  EXPECT_EQ(tag->URLFor("7KQ2M9XA"), "https://corvane.com/v/7KQ2M9XA");
  EXPECT_EQ(tag->Model(), "ACR122U");
  EXPECT_EQ(tr->connects, 0);  // opens nothing

  // ForceReader settles the driver from the given name at construction, so Model() already differs
  // from the default while connects stays at zero.
  auto forced = MustNew({.Transport = tr, .URLPrefix = "https://x.test/t/", .ForceReader = "ACS ACR1252 Dual"});
  EXPECT_EQ(forced->Model(), "ACR1252U");
  EXPECT_EQ(forced->URLFor("A"), "https://x.test/t/A");
  EXPECT_EQ(tr->connects, 0);
}

// Matching ignores case and looks for a model within a longer reader name. An empty or unknown
// name falls back to ACR122U, which is also what a Tag reports before it has connected.
TEST(Tag, DriverModelForReaderNames) {
  struct Case {
    std::string name, model;
  } cases[] = {
      {"ACS ACR1252 1S CL Reader PICC 00 00", "ACR1252U"},
      {"acs acm1252 something", "ACR1252U"},
      {"ACS ACR122U PICC Interface 00 00", "ACR122U"},
      {"", "ACR122U"},
      {"Generic CCID", "ACR122U"},
  };
  for (const auto& c : cases) EXPECT_EQ(DriverModelFor(c.name), c.model) << c.name;
}

TEST(Tag, DriverIsChosenOnceAtFirstConnect) {
  LogCapture logs;
  // The name comes from the transport here, not from the config, so the ACR1252U driver can be
  // picked only once the UID call has connected.
  auto tr = std::make_shared<ScriptedTransport>("ACS ACR1252 1S CL Reader PICC 00 00");
  tr->Expect("FF CA 00 00 00", "04 A2 24 1A 2B 60 80 90 00");
  auto tag = MustNew({.Transport = tr});
  ASSERT_TRUE(tag->UID(kBg));
  EXPECT_EQ(tag->Model(), "ACR1252U");
  EXPECT_EQ(tag->ReaderName(), "ACS ACR1252 1S CL Reader PICC 00 00");
  EXPECT_TRUE(logs.Has("reader \"ACS ACR1252 1S CL Reader PICC 00 00\" -> ACR1252U driver")) << logs.All();
}

TEST(Tag, StatusWordCheck) {
  // A status word takes two bytes, so a one-byte answer is malformed and must not be taken for a
  // refusal by the card.
  auto short_resp = checkSW(H("90"));
  ASSERT_FALSE(short_resp);
  EXPECT_TRUE(short_resp.error().Is(ErrUnexpectedResponse));
  EXPECT_EQ(short_resp.error().message(), "nfc: unexpected reader response: 1-byte response has no status word");

  EXPECT_EQ(checkSW(H("01 02 90 00")).value(), H("01 02"));
  // A bare 90 00 is a success with no data. Callers that need data have to check for emptiness
  // themselves, as UID does.
  EXPECT_EQ(checkSW(H("90 00")).value(), Bytes{});

  auto refused = checkSW(H("63 00"));
  ASSERT_FALSE(refused);
  // A refusal keeps both status bytes and the raw answer, so that logging can later show exactly
  // what the reader said.
  const APDUError* a = AsAPDUError(refused.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->SW1, 0x63);
  EXPECT_EQ(a->SW2, 0x00);
  EXPECT_EQ(a->Raw, H("63 00"));
  EXPECT_EQ(refused.error().message(), "nfc: card returned status 63 00");
}

TEST(Tag, PageCommandsRefuseOddAnswers) {
  LogCapture logs;
  // Four exchanges for the four ways to go wrong: success without data, a short read, a refusing
  // status, and a transmit that fails outright.
  auto tr = std::make_shared<ScriptedTransport>("Reader X");
  tr->Expect("FF CA 00 00 00", "90 00")
      .Expect("FF B0 00 04 10", "00 11 22 90 00")
      .Expect("FF D6 00 05 04 01 02 03 04", "63 00")
      .ExpectFail("FF D6 00 06 04 01 02 03 04", base::Error(ErrChipRemoved));
  auto tag = MustNew({.Transport = tr});
  // Besides checking the empty UID, this call connects the tag, which gives it the reader name
  // that the log lines below must contain.
  auto uid = tag->UID(kBg);
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().message(), "nfc: unexpected reader response: empty UID");

  // The empty name selects the ACR122U driver. It talks through the tag, so "Reader X" in the logs
  // comes from the tag and not from the name passed here.
  auto* drv = dynamic_cast<acr122Driver*>(newDriver("", *tag).release());
  std::unique_ptr<Driver> owner(drv);
  auto pages = drv->ReadPages(kBg, 4);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message(), "nfc: unexpected reader response: read at page 4 returned 3 bytes, want 16");

  // The length is checked before anything is sent, so this call takes no scripted exchange and the
  // next write still meets the 63 00 answer.
  auto bad = drv->WritePage(kBg, 5, H("01 02 03"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nfc: page write needs 4 bytes, got 3");

  EXPECT_FALSE(drv->WritePage(kBg, 5, H("01 02 03 04")));
  EXPECT_TRUE(
      logs.Has("page write failed on reader \"Reader X\": sent FF D6 00 05 04 01 02 03 04, reader answered "
               "63 00 (status 63 00)"))
      << logs.All();
  // With no answer at all, the log gives the transport error in place of a status, and the caller
  // still receives the error with its kind intact.
  auto removed = drv->WritePage(kBg, 6, H("01 02 03 04"));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(ErrChipRemoved));
  EXPECT_TRUE(
      logs.Has("page write failed on reader \"Reader X\": sent FF D6 00 06 04 01 02 03 04, no response from "
               "the reader: nfc: chip removed mid-operation"))
      << logs.All();
  EXPECT_TRUE(tr->Done());
}

// A transport with a card session as PC/SC keeps one: a failed transmit ends
// it, whatever the cause, and connecting while it is open changes nothing.
class SessionTransport : public ScriptedTransport {
 public:
  // Returning early keeps connects from growing while a session is open, so the counter tells how
  // many sessions were started rather than how often Connect was called.
  base::Status Connect(const base::Context& ctx) override {
    if (open) return {};
    auto st = ScriptedTransport::Connect(ctx);
    open = st.has_value();
    return st;
  }
  // The context is checked first: a cancelled call neither takes a scripted answer nor reaches the
  // line that ends the session. Without an open session the call fails with ErrNoChip, which
  // exposes a tag that wrongly believes it is still connected.
  base::Expected<Bytes> Transmit(const base::Context& ctx, std::span<const std::uint8_t> apdu) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!open) return base::Fail(ErrNoChip);
    auto r = ScriptedTransport::Transmit(ctx, apdu);
    if (!r) open = false;
    return r;
  }
  base::Status Close() override {
    open = false;
    return ScriptedTransport::Close();
  }
  bool open = false;
};

// The tag has to drop its connected state after any of these failures, including one whose error
// has no kind, because the transport cannot be used again until Connect is called.
TEST(Tag, EveryFailedTransmitMakesTheNextOperationConnect) {
  const base::Error failures[] = {
      base::Error::Msg("pcsc: 0x80100008: insufficient buffer"),  // a PC/SC code no kind stands for
      base::Error(ErrNoReader, "pcsc: 0x80100017: reader unavailable"),
      base::Error(ErrChipRemoved, "gone"),
      base::Error(ErrNoChip),
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.message());
    auto tr = std::make_shared<SessionTransport>();
    // Success, failure, success: the first UID opens session one, the failure ends it, and the
    // third UID must open session two, hence the two connects expected below.
    tr->Expect("FF CA 00 00 00", "04 90 00").ExpectFail("FF CA 00 00 00", failure).Expect("FF CA 00 00 00", "04 90 00");
    auto tag = MustNew({.Transport = tr});
    EXPECT_TRUE(tag->UID(kBg));
    EXPECT_EQ(tag->UID(kBg).error().message(), failure.message());
    EXPECT_FALSE(tr->open);
    auto again = tag->UID(kBg);  // the chip is still there
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(tr->connects, 2);
    EXPECT_TRUE(tr->Done());
  }

  // A cancelled transmit leaves the session open: connecting again is free.
  auto tr = std::make_shared<SessionTransport>();
  // Two exchanges are scripted for three UID calls, since the cancelled one in the middle must not
  // use any. The session survives it, so connects stays at 1.
  tr->Expect("FF CA 00 00 00", "04 90 00").Expect("FF CA 00 00 00", "04 90 00");
  auto tag = MustNew({.Transport = tr});
  EXPECT_TRUE(tag->UID(kBg));
  auto ended = base::Context::WithCancel(kBg);
  ended.Cancel();
  EXPECT_TRUE(tag->UID(ended).error().Is(base::ErrCanceled));
  EXPECT_TRUE(tag->UID(kBg));
  EXPECT_EQ(tr->connects, 1);
  ASSERT_TRUE(tag->Close());
  EXPECT_EQ(tr->closes, 1);
}

TEST(Tag, ConnectErrorsComeBackUnchanged) {
  auto tr = std::make_shared<ScriptedTransport>();
  // connect_error applies to every attempt, so each operation below meets the same failure. The
  // two full messages show that nothing is wrapped around it.
  tr->connect_error = base::Error(ErrNoReader, "pcsc: nothing");
  auto tag = MustNew({.Transport = tr});
  EXPECT_EQ(tag->UID(kBg).error().message(), "nfc: no PC/SC reader found: pcsc: nothing");
  EXPECT_EQ(tag->ReadBack(kBg).error().message(), "nfc: no PC/SC reader found: pcsc: nothing");
  EXPECT_TRUE(tag->Write(kBg, "ABC").error().Is(ErrNoReader));
  EXPECT_TRUE(tag->WriteVerified(kBg, "ABC").error().Is(ErrNoReader));
  EXPECT_TRUE(tag->ScanField(kBg).error().Is(ErrNoReader));
  // Signal gives the caller no result to inspect, so the empty sent list is the evidence that
  // nothing went out.
  tag->Signal(kBg, Signal::Success);  // silently nothing
  EXPECT_TRUE(tr->sent.empty());
}

TEST(Tag, WaitForCardZeroTimeoutMakesOneAttempt) {
  auto tr = std::make_shared<ScriptedTransport>();
  tr->connect_error = base::Error(ErrNoChip, "pcsc: 0x8010000C");
  auto tag = MustNew({.Transport = tr});
  auto st = tag->WaitForCard(kBg, base::Duration::zero());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoChip));
  // The kind is kept but the transport's own detail is replaced by the time waited, here 0s. A
  // zero timeout still allows the one connect counted below.
  EXPECT_EQ(st.error().message(), "nfc: no chip on the reader (waited 0s)");
  EXPECT_EQ(tr->connects, 1);
}

TEST(Tag, WaitForCardStopsAtOnceOnOtherErrors) {
  auto tr = std::make_shared<ScriptedTransport>();
  // Only a missing chip is worth waiting for. With a minute allowed, a single connect shows that
  // this error ended the wait without another poll.
  tr->connect_error = base::Error(ErrNoReader);
  auto tag = MustNew({.Transport = tr});
  auto st = tag->WaitForCard(kBg, std::chrono::minutes(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoReader));
  EXPECT_EQ(tr->connects, 1);
}

TEST(Tag, WaitForCardPollsUntilAChipArrives) {
  auto tr = std::make_shared<ScriptedTransport>();
  // Unlike connect_error, these failures are used up one by one: three attempts fail and the
  // fourth succeeds, so connects ends at 4.
  for (int i = 0; i < 3; ++i) tr->connect_failures.push_back(base::Error(ErrNoChip));
  auto tag = MustNew({.Transport = tr, .Poll = std::chrono::milliseconds(1)});
  ASSERT_TRUE(tag->WaitForCard(kBg, std::chrono::seconds(5)));
  EXPECT_EQ(tr->connects, 4);
  // Connected now: no further connect.
  ASSERT_TRUE(tag->WaitForCard(kBg, std::chrono::seconds(5)));
  EXPECT_EQ(tr->connects, 4);
}

TEST(Tag, WaitForCardEndsWithTheContext) {
  auto tr = std::make_shared<ScriptedTransport>();
  tr->connect_error = base::Error(ErrNoChip);
  // The poll step is an hour and the timeout two, so only the 20 ms context can end the wait in
  // time. A plain sleep between polls would hold this test for an hour.
  auto tag = MustNew({.Transport = tr, .Poll = std::chrono::hours(1)});
  auto ctx = base::Context::WithTimeout(kBg, std::chrono::milliseconds(20));
  auto st = tag->WaitForCard(ctx, std::chrono::hours(2));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded)) << st.error().message();
}

TEST(Tag, WriteGoldenBytesOnABlankChip) {
  // 30-byte message, blank capability container: CC first, then pages 4-11,
  // the last one padded with two zero bytes.
  auto tr = std::make_shared<ScriptedTransport>();
  tr->Expect("FF B0 00 03 10", "00000000 00000000 00000000 00000000 90 00")
      .Expect("FF D6 00 03 04 E1 10 12 00", "90 00")
      .Expect("FF D6 00 04 04 03 1B D1 01", "90 00")
      .Expect("FF D6 00 05 04 17 55 04 63", "90 00")   // c
      .Expect("FF D6 00 06 04 6F 72 76 61", "90 00")   // orva
      .Expect("FF D6 00 07 04 6E 65 2E 63", "90 00")   // ne.c
      .Expect("FF D6 00 08 04 6F 6D 2F 76", "90 00")   // om/v
      .Expect("FF D6 00 09 04 2F 37 4B 51", "90 00")   // /7KQ
      .Expect("FF D6 00 0A 04 32 4D 39 58", "90 00")   // 2M9X
      .Expect("FF D6 00 0B 04 41 FE 00 00", "90 00");  // A, terminator, padding
  auto tag = MustNew({.Transport = tr});
  // The spaces and the newline around the serial must be trimmed, or the length bytes and the last
  // pages would differ from the script.
  ASSERT_TRUE(tag->Write(kBg, "  7KQ2M9XA\n"));
  EXPECT_TRUE(tr->Done());
}

TEST(Tag, WriteLeavesAFilledCapabilityContainerAlone) {
  // The second value has just its last byte set: a single non-zero byte is enough for the
  // container to count as filled, so neither script has a write to page 3.
  for (std::string_view cc : {"E1 10 12 00", "00 00 00 01"}) {
    auto tr = std::make_shared<ScriptedTransport>();
    tr->Expect("FF B0 00 03 10", std::string(cc) + " 00000000 00000000 00000000 90 00")
        .Expect("FF D6 00 04 04 03 0B D1 01", "90 00")
        .Expect("FF D6 00 05 04 07 55 04 61", "90 00")
        .Expect("FF D6 00 06 04 2E 69 6F 2F", "90 00")
        .Expect("FF D6 00 07 04 41 FE 00 00", "90 00");
    auto tag = MustNew({.Transport = tr, .URLPrefix = "https://a.io/"});
    ASSERT_TRUE(tag->Write(kBg, "A")) << cc;
    EXPECT_TRUE(tr->Done()) << cc;
  }
}

TEST(Tag, WriteTooLongSendsNothing) {
  auto tr = std::make_shared<ScriptedTransport>();
  auto tag = MustNew({.Transport = tr, .URLPrefix = "https://" + std::string(130, 'a')});
  auto st = tag->Write(kBg, "7KQ2M9XA");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCapacity));
  // The size is checked before connecting, so an oversized URL cannot leave a chip half written.
  EXPECT_EQ(tr->connects, 0);
  EXPECT_TRUE(tr->sent.empty());
}

TEST(Tag, TheLongestURLEndsAtPage39) {
  testing::FastChecks fast;
  auto sim = NewSimulatedReader();
  // A marker in the page just behind the last one a message may use; a write running too far would
  // overwrite it.
  sim->SetPage(40, {0xAA, 0xBB, 0xCC, 0xDD});
  const std::string prefix = "https://" + std::string(128, 'a');
  auto tag = MustNew({.Transport = sim, .URLPrefix = prefix});
  auto url = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(sim->Writes(), 36);  // pages 4 to 39
  EXPECT_EQ(sim->ReadPage(39)[3], 0xFE);
  EXPECT_EQ(sim->ReadPage(40), (MemoryTransport::Page{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(tag->ReadSerial(kBg).value(), "7KQ2M9XA");
}

TEST(Tag, ReadBackReadsOnlyWhatItNeeds) {
  const std::string zeros16 = "00000000 00000000 00000000 00000000 90 00";
  {  // blank chip: one read
    auto tr = std::make_shared<ScriptedTransport>();
    tr->Expect("FF B0 00 04 10", zeros16);
    auto tag = MustNew({.Transport = tr});
    auto got = tag->ReadBack(kBg);
    EXPECT_TRUE(got.error().Is(ErrNoURIRecord));
    EXPECT_TRUE(tr->Done());
  }
  {  // terminator first: one read
    auto tr = std::make_shared<ScriptedTransport>();
    tr->Expect("FF B0 00 04 10", "FE000000 00000000 00000000 00000000 90 00");
    auto tag = MustNew({.Transport = tr});
    EXPECT_EQ(tag->ReadBack(kBg).error().message(), "nfc: no NDEF URI record found on chip");
    EXPECT_TRUE(tr->Done());
  }
  {  // a 20-byte message decodes after the second read
    auto msg = EncodeURI("https://abcdefghijkl");
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->size(), 20u);
    // Each read must return 16 bytes, so the 20-byte message is padded to 32: 16 bytes from page 4
    // and 16 from page 8, the second holding the remaining four.
    msg->resize(32, 0);
    auto tr = std::make_shared<ScriptedTransport>();
    tr->Expect("FF B0 00 04 10", SpacedHex(std::span(*msg).first(16)) + " 90 00")
        .Expect("FF B0 00 08 10", SpacedHex(std::span(*msg).subspan(16)) + " 90 00");
    auto tag = MustNew({.Transport = tr});
    EXPECT_EQ(tag->ReadBack(kBg).value(), "https://abcdefghijkl");
    EXPECT_TRUE(tr->Done());
  }
  {  // a TLV claiming more than user memory: nine reads, then no record
    auto tr = std::make_shared<ScriptedTransport>();
    // FF says that the length follows in two bytes, here 01 00, or 256. That exceeds the 144 bytes
    // of user memory, so the message never becomes complete.
    tr->Expect("FF B0 00 04 10", "03 FF 01 00 00000000 00000000 00000000 90 00");
    // Eight more reads, each four pages on from the last; the final one starts at page 36 and
    // covers page 39. Reading must stop there.
    for (int page = 8; page <= 36; page += 4) {
      tr->Expect(fmt::format("FF B0 00 {:02X} 10", page), zeros16);
    }
    auto tag = MustNew({.Transport = tr});
    auto got = tag->ReadBack(kBg);
    EXPECT_EQ(got.error().message(), "nfc: no NDEF URI record found on chip");
    EXPECT_TRUE(tr->Done());
    EXPECT_EQ(tr->sent.size(), 9u);
  }
}

TEST(Tag, SerialForStripsOnlyTheTagPrefix) {
  auto tag = MustNew({.Transport = std::make_shared<ScriptedTransport>()});
  EXPECT_EQ(tag->SerialFor("https://corvane.com/v/7KQ2M9XA").value(), "7KQ2M9XA");
  EXPECT_EQ(tag->SerialFor("https://corvane.com/v/ 7kq").value(), " 7kq");  // as read; the caller validates
  // Refused in turn: the prefix with no serial after it, another host, an empty URL, and the right
  // URL in capitals, because the prefix is compared case by case.
  struct Case {
    std::string url;
  } foreign[] = {{"https://corvane.com/v/"}, {"https://evil.example/v/7KQ2M9XA"}, {""}, {"HTTPS://CORVANE.COM/V/X"}};
  for (const auto& c : foreign) {
    auto got = tag->SerialFor(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().Is(ErrForeignChip));
  }
  EXPECT_EQ(tag->SerialFor("https://evil.example/x").error().message(),
            "nfc: chip is not an Corvane tag: chip reads \"https://evil.example/x\", expected a "
            "https://corvane.com/v/\u2026 URL");
}

TEST(Tag, WriteVerifiedNoticesASwappedChip) {
  testing::FastChecks fast;
  auto sim = NewSimulatedReader();
  auto tag = MustNew({.Transport = sim});
  // Swap the chip while the message is being written.
  sim->AfterWrite = [&](std::uint8_t page, MemoryTransport::Page&) {
    // Page 11 is the last page of this message, so every write has succeeded by then. The memory
    // stays as written and would read back correctly, which leaves the UID comparison as the way
    // to notice the swap.
    if (page == 11) sim->UID = H("04 11 22 33 44 55 66");
  };
  auto got = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrChipChanged));
  EXPECT_EQ(got.error().message(), "nfc: chip on the reader changed during write: 04A2241A2B6080 -> 04112233445566");
}

TEST(Tag, WriteVerifiedNoticesAFlippedBit) {
  auto sim = NewSimulatedReader();
  sim->Reader = "ACS ACR1252 1S CL Reader PICC 00 00";
  sim->AfterWrite = [](std::uint8_t page, MemoryTransport::Page& data) {
    if (page == 8) data[2] ^= 0x01;  // "om/v": '/' becomes '.'
  };
  testing::FastChecks fast;
  auto tag = MustNew({.Transport = sim});
  auto got = tag->WriteVerified(kBg, "7KQ2M9XA");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrVerifyMismatch));
  EXPECT_EQ(got.error().message(),
            "nfc: read-back does not match what was written: chip reads \"https://corvane.com.v/7KQ2M9XA\", wrote "
            "\"https://corvane.com/v/7KQ2M9XA\"");
  // Other signals may be present after a failed verification; the loop rules out just the success
  // one.
  for (const auto& s : sim->Signals()) EXPECT_NE(s, H("FF 00 40 A8 04 01 01 02 01")) << "no success feedback";
}

TEST(Tag, EnsureSingleChipCancelledGivesNoFeedback) {
  testing::FastChecks fast;
  auto sim = NewSimulatedReader();
  sim->Reader = "ACS ACR1252 1S CL Reader PICC 00 00";
  sim->Targets = 2;
  auto tag = MustNew({.Transport = sim});
  auto ctx = base::Context::WithCancel(kBg);
  ctx.Cancel();
  // Two chips are present, yet the cancelled context has to win: the error must be ErrCanceled,
  // and no signal may suggest that the chips were judged.
  auto st = tag->EnsureSingleChip(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().message();
  EXPECT_TRUE(sim->Signals().empty());

  auto refused = tag->EnsureSingleChip(kBg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrMultipleChips));
  // Exactly one signal in total, so the refusal was signalled once and the cancelled call before
  // it added none.
  ASSERT_EQ(sim->Signals().size(), 1u);
  EXPECT_EQ(sim->Signals()[0], H("FF 00 40 54 04 05 01 01 01"));
}

}  // namespace
}  // namespace nfc
