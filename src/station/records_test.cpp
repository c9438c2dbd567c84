/*
 * Pins the exact text that station records turn into, comparing whole strings, so key order,
 * omitted keys and escaping all count as part of the format. Two tables feed records through
 * Encode, one with filled-in values and one with empty ones. The checkWords helper runs enum
 * values through Word and back through the matching parser, and the remaining tests cover string
 * escaping, the event frame, LastFour and Stamp. The tests share no state, so they can run in any
 * order.
 */
#include "station/records.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(RecordsTest, FullRecordsKeepTheirKeyOrder) {
  struct Case {
    Record record;
    std::string json;
  };
  // The records here are filled by position, so inserting or reordering a member shifts the values
  // after it. A false "cloud" must still be written.
  Status status{false,         "0.10.1",         "bench-2",
                "Harbor Lane", RunFlow::TwoScan, {{"returned_to_stock", "Returned to stock"}}};
  // Neighbouring strings get different values, so a swap of two keys shows up in the comparison:
  // "R1", "N1" and "S1" must come out under rx, ndc and sig.
  State state{
      FillState::Fill, FillStep::Write, "R1", "N1", "S1", "ABCDEFGH", {"04A1B2C3", "04D4E5F6"}, "m", "d", true, "t"};
  ModeState mode{WorkMode::BatchVoid, "damaged", "s", 300, "m", "t"};
  ArmState arm{ArmStep::Armed, "ABCDEFGH", "s", "d", 60, "T", "M", Tone::Bad, "t"};
  Vial vial{VialStep::Result, "ABCDEFGH", "R", "N", "S", "2025-03-04 09:15", "damaged", "T", "M", Tone::Ok, true, "t"};
  // Key order need not follow member order. The last true here sits after the timestamp, yet the
  // JSON has its three true flags (running, done, lift) together at the front. The counts 1, 2, 3
  // tell voided, queued and failed apart.
  Batch batch{true, true, "damaged", "Damaged", 1, 2, 3, {{"ABCDEFGH", BatchStatus::Failed, "R", "M", "t1"}},
              "m",  "t",  true};
  Settings settings{"P",  "S",   "http://e", RunFlow::Blank, "keyboard wedge", "ACR", "0.10.1", 8478, "/c.json", true,
                    true, false, "t"};
  // The link row carries the full serial "ABCDEFGH" and the number 3, but neither may reach the
  // JSON, which shows just the short serial4 "EFGH".
  Case cases[] = {
      {status, R"({"type":"status","cloud":false,"version":"0.10.1","station":"bench-2","pharmacy":"Harbor Lane",)"
               R"("mode":"two-scan","reasons":[{"code":"returned_to_stock","label":"Returned to stock"}]})"},
      {state, R"({"type":"state","state":"fill","step":"write","rx":"R1","ndc":"N1","sig":"S1","serial":"ABCDEFGH",)"
              R"("uids":["04A1B2C3","04D4E5F6"],"message":"m","deadline":"d","replaced":true,"ts":"t"})"},
      {Stats{7, 2}, R"({"type":"stats","linked_today":7,"queued":2})"},
      {Scanner{ScannerState::Waiting, "COM3", "m", "t"},
       R"({"type":"scanner","state":"waiting","port":"COM3","message":"m","ts":"t"})"},
      {mode, R"({"type":"mode","mode":"batch_void","reason":"damaged","since":"s","idle_seconds":300,"message":"m",)"
             R"("ts":"t"})"},
      {arm, R"({"type":"arm","step":"armed","serial":"ABCDEFGH","since":"s","deadline":"d","seconds":60,"title":"T",)"
            R"("message":"M","tone":"bad","ts":"t"})"},
      {vial,
       R"({"type":"vial","step":"result","serial":"ABCDEFGH","rx":"R","ndc":"N","sig":"S",)"
       R"("filled":"2025-03-04 09:15","reason":"damaged","title":"T","message":"M","tone":"ok","sticky":true,"ts":"t"})"},
      {batch,
       R"({"type":"batch","running":true,"done":true,"lift":true,"reason":"damaged","reason_label":"Damaged",)"
       R"("voided":1,)"
       R"("queued":2,"failed":3,"rows":[{"serial":"ABCDEFGH","status":"failed","rx":"R","message":"M","ts":"t1"}],)"
       R"("message":"m","ts":"t"})"},
      {settings,
       R"({"type":"settings","pharmacy":"P","station":"S","endpoint":"http://e","flow":"blank",)"
       R"("scanner":"keyboard wedge","reader":"ACR","version":"0.10.1","ui_port":8478,"config_file":"/c.json",)"
       R"("editable":true,"controls":true,"tap":false,"ts":"t"})"},
      {Activity{{{FillState::Bound, "R", "N", "S", "t1"}}, "t"},
       R"({"type":"activity","rows":[{"state":"bound","rx":"R","ndc":"N","serial":"S","ts":"t1"}],"ts":"t"})"},
      {Links{{{"l1", "4567", "EFGH", LinkState::UnlinkFailed, "n", "t1", "ABCDEFGH", 3}}, "t"},
       R"({"type":"links","rows":[{"id":"l1","rx4":"4567","serial4":"EFGH","state":"unlink_failed","note":"n",)"
       R"("ts":"t1"}],"ts":"t"})"},
      {Log{"2025-03-04 09:15:02 [post] ok", "t"}, R"({"type":"log","line":"2025-03-04 09:15:02 [post] ok","ts":"t"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the type name says which row of the table
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.record), c.json) << TypeOf(c.record);
}

// What happens to an empty value depends on the record and the key. Status and Settings write
// empty strings as "", while State and Scanner drop an empty message. Zero counts stay in Stats
// and Batch, but a zero idle_seconds is dropped from the mode record. Empty rows become null in
// Activity and Links, yet vanish from Batch.
TEST(RecordsTest, EmptyValuesAreLeftOutOrWrittenAsTheRulesSay) {
  struct Case {
    Record record;
    std::string json;
  };
  // Members not named in a designated initialiser keep their defaults, so these rows pin the
  // defaults too: State with just a timestamp must give "state":"".
  Case cases[] = {
      {Status{true, "", "", "", RunFlow::None, {}},
       R"({"type":"status","cloud":true,"version":"","station":"","pharmacy":"","mode":""})"},
      {State{.state = FillState::Fill, .ts = "t"}, R"({"type":"state","state":"fill","ts":"t"})"},
      {State{.ts = "t"}, R"({"type":"state","state":"","ts":"t"})"},
      {Stats{}, R"({"type":"stats","linked_today":0,"queued":0})"},
      {Scanner{ScannerState::Keyboard, "", "", "t"}, R"({"type":"scanner","state":"keyboard","ts":"t"})"},
      {ModeState{.mode = WorkMode::Fill, .ts = "t"}, R"({"type":"mode","mode":"fill","ts":"t"})"},
      {ArmState{.step = ArmStep::Off, .ts = "t"}, R"({"type":"arm","step":"off","ts":"t"})"},
      {Vial{.step = VialStep::Off, .ts = "t"}, R"({"type":"vial","step":"off","ts":"t"})"},
      {Batch{.ts = "t"}, R"({"type":"batch","running":false,"voided":0,"queued":0,"failed":0,"ts":"t"})"},
      {Settings{},
       R"({"type":"settings","pharmacy":"","station":"","endpoint":"","flow":"","scanner":"","reader":"",)"
       R"("version":"","ui_port":0,"config_file":"","editable":false,"controls":false,"tap":false,"ts":""})"},
      {Activity{{}, "t"}, R"({"type":"activity","rows":null,"ts":"t"})"},
      {Links{{}, "t"}, R"({"type":"links","rows":null,"ts":"t"})"},
      {Links{{{"l2", "", "", LinkState::Linked, "", "t1", "SECRET12", 0}}, "t"},
       R"({"type":"links","rows":[{"id":"l2","state":"linked","ts":"t1"}],"ts":"t"})"},
      {Batch{.rows = {{"S", BatchStatus::Voided, "", "", "t1"}}, .ts = "t"},
       R"({"type":"batch","running":false,"voided":0,"queued":0,"failed":0,)"
       R"("rows":[{"serial":"S","status":"voided","ts":"t1"}],"ts":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.record), c.json) << TypeOf(c.record);
}

// Every value of a worded key reads back from its word, no two share one,
// and only the None values are written as nothing (and so omitted).
template <typename T, typename Parse>
void checkWords(std::initializer_list<T> all, Parse parse, std::initializer_list<std::string_view> words) {
  // The loop steps through both lists with one iterator, so a shorter word list would be read past
  // its end. ASSERT_EQ returns from this helper alone; the calling test carries on with its next
  // list.
  ASSERT_EQ(all.size(), words.size());
  auto word = words.begin();
  for (T v : all) {
    SCOPED_TRACE(*word);
    EXPECT_EQ(Word(v), *word);
    // This also proves the words are distinct: if two values shared a word, parse could not return
    // both of them.
    EXPECT_EQ(parse(*word), v);
    ++word;
  }
  // Matching is case-sensitive: "ok" is a Tone word, "OK" is not.
  EXPECT_EQ(parse("OK"), std::nullopt);
  EXPECT_EQ(parse("nonsense"), std::nullopt);
}

// The lists are written by hand, so a new enum value goes untested until it is added here, with
// its word at the same position.
TEST(RecordsTest, WordedKeysReadBackFromTheirWords) {
  checkWords({Tone::None, Tone::Ok, Tone::Info, Tone::Warn, Tone::Bad}, ParseTone, {"", "ok", "info", "warn", "bad"});
  checkWords({FillStep::None, FillStep::Write, FillStep::Link, FillStep::Sticker}, ParseFillStep,
             {"", "write", "link", "sticker"});
  checkWords({ArmStep::Off, ArmStep::Armed, ArmStep::Working, ArmStep::Result}, ParseArmStep,
             {"off", "armed", "working", "result"});
  checkWords({VialStep::Off, VialStep::Waiting, VialStep::Reading, VialStep::Found, VialStep::Relink, VialStep::Result},
             ParseVialStep, {"off", "waiting", "reading", "found", "relink", "result"});
  checkWords({BatchStatus::Voided, BatchStatus::Queued, BatchStatus::Failed}, ParseBatchStatus,
             {"voided", "queued", "failed"});
  checkWords({FillState::None, FillState::Ready, FillState::Fill, FillState::Writing, FillState::Bound,
              FillState::Queued, FillState::WriteFailed, FillState::NoChip, FillState::RefusedMulti, FillState::HeldOff,
              FillState::RefusedOrder, FillState::Expired},
             ParseFillState,
             {"", "ready", "fill", "writing", "bound", "queued", "write_failed", "no_chip", "refused_multi", "held_off",
              "refused_order", "expired"});
  checkWords({LinkState::Linked, LinkState::Queued, LinkState::Unlinking, LinkState::Unlinked, LinkState::UnlinkFailed},
             ParseLinkState, {"linked", "queued", "unlinking", "unlinked", "unlink_failed"});
  checkWords({ScannerState::None, ScannerState::Keyboard, ScannerState::Connected, ScannerState::Waiting},
             ParseScannerState, {"", "keyboard", "connected", "waiting"});
  // These words use hyphens, unlike the mode record, where WorkMode::BatchVoid is written
  // "batch_void".
  checkWords({RunFlow::None, RunFlow::TwoScan, RunFlow::Blank, RunFlow::Release, RunFlow::BatchVoid}, ParseRunFlow,
             {"", "two-scan", "blank", "release", "batch-void"});
  EXPECT_EQ(ParseArmStep(""), std::nullopt) << "an arm record always has a step";
  EXPECT_EQ(ParseVialStep(""), std::nullopt) << "a vial record always has a step";
  EXPECT_EQ(ParseBatchStatus(""), std::nullopt) << "a batch row always has a status";
  EXPECT_EQ(ParseLinkState(""), std::nullopt) << "a link row always has a state";
}

TEST(RecordsTest, StringsAreEscapedForPages) {
  struct Case {
    std::string in;
    std::string out;
  };
  Case cases[] = {
      {"<b>Harbor & Sons</b>", R"("\u003cb\u003eHarbor \u0026 Sons\u003c/b\u003e")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x9c", R"("cut \ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate half is not UTF-8
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
  };
  for (const auto& c : cases) {
    // AppendJSONString adds to what the string already holds, quotes included, so each case starts
    // with a fresh one.
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(RecordsTest, AFrameIsOneEventOnOneDataLine) {
  // A raw line feed would end the data line early and split the record, so it has to leave as the
  // two characters \n. The blank line closes the event.
  Log log{"line one\nline two", "t"};
  EXPECT_EQ(Frame(log), "event: station\ndata: {\"type\":\"log\",\"line\":\"line one\\nline two\",\"ts\":\"t\"}\n\n");
}

TEST(RecordsTest, LastFourCountsCharacters) {
  EXPECT_EQ(LastFour(""), "");
  EXPECT_EQ(LastFour("12"), "12");
  EXPECT_EQ(LastFour("123"), "123");
  EXPECT_EQ(LastFour("1234"), "1234");
  EXPECT_EQ(LastFour("1234567"), "4567");
  // Each accented letter takes two bytes, so the expected four characters are eight bytes;
  // counting bytes would return just two letters.
  EXPECT_EQ(LastFour("x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(RecordsTest, StampsAreLocalWithWholeSeconds) {
  using namespace std::chrono;
  // The offset is in seconds: 14:15:02.7 UTC less 18000 s is 09:15:02, with the 700 ms cut off
  // rather than rounded up.
  base::Time t{sys_days{2025y / 3 / 4} + 14h + 15min + 2s + 700ms, -5 * 3600};
  EXPECT_EQ(Stamp(t), "2025-03-04T09:15:02-05:00");
  // A zero offset is written as Z, not +00:00.
  EXPECT_EQ(Stamp(base::Time{t.instant, 0}), "2025-03-04T14:15:02Z");
}

}  // namespace
}  // namespace station
