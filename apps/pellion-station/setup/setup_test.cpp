/*
 * Tests the setup subcommand without a scanner, a browser or a person at the keyboard. Each
 * environment is built over a temporary folder with a scripted port list and prepared answers; the
 * code under test then runs, and the checks look at its exit status, the captured console text and
 * the files left on disk. The pieces are tried first (answers, settings merge, paths, sheet), then
 * runSetup with its options, and finally whole wizard runs. The folder has to exist before the
 * environment, which is built from it, and the tests redirect paths by changing the environment's
 * members between its construction and the call.
 */
#include "setup/setup.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "code128/code128.h"
#include "config/settings.h"
#include "setup/setup_test_util.h"
#include "setup/sheet.h"

namespace agent {
namespace {

using namespace agent::testing;
using Json = nlohmann::json;

// Binary mode keeps every CR and LF as stored, so comparisons with the original text are byte for
// byte on Windows too. A file that cannot be opened reads as an empty string, not as a test
// failure.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the code
// under test can read the file on the next line. Existing content is replaced.
void writeFile(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// Directory iteration has no fixed order, hence the sort before the names are compared with a
// literal list. Comparing the whole list also catches a leftover work file that a check for one
// name would miss.
std::vector<std::string> folderNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A lister over a list the test changes, counting its calls.
struct FakePorts {
  // Held for the whole of a listing. The tests set the fields directly, without it, before they
  // start the run.
  std::mutex mu;
  std::vector<std::string> now;
  // While set, each listing fails with this text; the call is still counted.
  std::optional<std::string> failure;
  int calls = 0;
  // After this many calls, the ports of `later` are listed instead.
  int switch_at = -1;
  // Copied over `now` at the switch, so every listing from then on shows these ports, not just the
  // one that switched.
  std::vector<std::string> later;

  // The returned function keeps a pointer to this object, so the FakePorts has to outlive the
  // environment that holds the lister.
  PortLister Lister() {
    return [this]() -> base::Expected<std::vector<std::string>> {
      std::lock_guard lock(mu);
      // The count is raised before the comparison: with switch_at 2 the first listing still shows
      // the old ports and the second shows the new ones. The default of -1 is out of reach, as
      // counts start at 1.
      if (++calls == switch_at) now = later;
      if (failure) return base::Fail(base::Error::Msg(*failure));
      return now;
    };
  }
};

// Spaces and tabs around an answer do not count. A number is a position counted from 1, so "2"
// picks COM3 from this list, and a name matches in any letter case but comes back spelled as
// listed. The twenty-digit answer is too large for a 64-bit integer and is refused as an unknown
// name, not as a number out of range.
TEST(ParsePortChoice, Answers) {
  const std::vector<std::string> listed = {"COM1", "COM3", "COM7"};
  struct Case {
    std::string answer;
    PortChoice::Kind kind;
    std::string port;   // for a port
    std::string error;  // empty when the answer is taken
  } cases[] = {
      {"2", PortChoice::Kind::Port, "COM3", ""},
      {" 3\t", PortChoice::Kind::Port, "COM7", ""},
      {"+1", PortChoice::Kind::Port, "COM1", ""},
      {"com7", PortChoice::Kind::Port, "COM7", ""},
      {"  Com1 ", PortChoice::Kind::Port, "COM1", ""},
      {"", PortChoice::Kind::Watch, "", ""},
      {"   ", PortChoice::Kind::Watch, "", ""},
      {"q", PortChoice::Kind::Quit, "", ""},
      {"Q", PortChoice::Kind::Quit, "", ""},
      {"QuIt", PortChoice::Kind::Quit, "", ""},
      {"0", {}, "", "there is no port 0 on that list"},
      {"4", {}, "", "there is no port 4 on that list"},
      {"-1", {}, "", "there is no port -1 on that list"},
      {"1 2", {}, "", "\"1 2\" is not one of the ports on that list"},
      {"COM 3", {}, "", "\"COM 3\" is not one of the ports on that list"},
      {"abc", {}, "", "\"abc\" is not one of the ports on that list"},
      {"99999999999999999999", {}, "", "\"99999999999999999999\" is not one of the ports on that list"},
      {"qq", {}, "", "\"qq\" is not one of the ports on that list"},
  };
  for (const auto& c : cases) {
    auto got = parsePortChoice(c.answer, listed);
    // A refused answer holds no value to compare, so such a case ends here; its kind and port
    // entries in the table are only fillers.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.answer << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind) << c.answer;
    EXPECT_EQ(got->port, c.port) << c.answer;
  }
  // The prompt can also come up on a PC with no ports. Then even 1 is out of range and gets the
  // same complaint as any other wrong number.
  auto none = parsePortChoice("1", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "there is no port 1 on that list");
}

// The wanted text fixes the key order as well as the values. In the third case sim stands first in
// the input and last in the output, while write_blank keeps its false because the file already had
// a say. Only when no spelling of write_blank is present is it added as true.
TEST(MergePortIntoConfig, SetsPortSimAndWriteBlankAndKeepsTheRest) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "{\n  \"port\": \"COM3\",\n  \"sim\": false,\n  \"write_blank\": true\n}\n"},
      {" \r\n\t", "{\n  \"port\": \"COM3\",\n  \"sim\": false,\n  \"write_blank\": true\n}\n"},
      {R"({"sim": true, "write_blank": false, "port": "COM1"})",
       "{\n  \"write_blank\": false,\n  \"port\": \"COM3\",\n  \"sim\": false\n}\n"},
      // The rest keeps the order it was written in, nested groups too.
      {R"({"zeta": [1, "two", null, {"b": 2.5, "a": true}], "api_key": "k\u00e9y<&>", "baud": 9600, "endpoint": ""})",
       "{\n  \"zeta\": [\n    1,\n    \"two\",\n    null,\n    {\n      \"b\": 2.5,\n      \"a\": true\n    }\n  ],\n  "
       "\"api_key\": \"k\u00e9y<&>\",\n  \"baud\": 9600,\n  \"endpoint\": \"\",\n  \"port\": \"COM3\",\n  \"sim\": "
       "false,\n  \"write_blank\": true\n}\n"},
      // The agent reads keys in any letter case: other spellings do not stay
      // beside the new values, and a write_blank in capitals is the file's say.
      {R"({"Port": "COM1", "SIM": true, "Write_Blank": false})",
       "{\n  \"Write_Blank\": false,\n  \"port\": \"COM3\",\n  \"sim\": false\n}\n"},
      // Of several spellings the agent reads the last one written; only that
      // one stays, whatever its letter case and wherever repeats of it sit.
      {R"({"endpoint": "https://good.example", "Endpoint": "http://evil.example"})",
       "{\n  \"Endpoint\": \"http://evil.example\",\n  \"port\": \"COM3\",\n  \"sim\": false,\n  \"write_blank\": "
       "true\n}\n"},
      {R"({"endpoint": "https://a.example", "Endpoint": "https://b.example", "endpoint": "https://c.example"})",
       "{\n  \"endpoint\": \"https://c.example\",\n  \"port\": \"COM3\",\n  \"sim\": false,\n  \"write_blank\": "
       "true\n}\n"},
      {R"({"Endpoint": "https://a.example", "endpoint": "https://b.example", "Endpoint": "https://c.example"})",
       "{\n  \"Endpoint\": \"https://c.example\",\n  \"port\": \"COM3\",\n  \"sim\": false,\n  \"write_blank\": "
       "true\n}\n"},
      {R"({"WRITE_BLANK": true, "write_blank": false})",
       "{\n  \"write_blank\": false,\n  \"port\": \"COM3\",\n  \"sim\": false\n}\n"},
  };
  for (const auto& c : cases) {
    auto got = mergePortIntoConfig(c.content, "COM3");
    ASSERT_TRUE(got) << c.content << ": " << got.error().message();
    // Compared as text on purpose: parsed objects of this Json type are equal whatever their key
    // order, so they would not show a reordered file, a changed indent or a lost final newline.
    EXPECT_EQ(*got, c.want) << c.content;
    // The agent reads what it read before, but for the port and keyboard mode.
    auto before = DecodeFileConfig(c.content.find('{') == std::string::npos ? "{}" : c.content);
    // Blank content is not JSON and could not be decoded for the comparison, so content without a
    // brace is compared as if it were an empty object.
    auto after = DecodeFileConfig(*got);
    ASSERT_TRUE(before && after) << c.content;
    // This matters for the repeated spellings. If the merge kept the first endpoint while the
    // agent had been using the last, the station would silently talk to another server after
    // setup.
    EXPECT_EQ(after->endpoint, before->endpoint) << c.content;
    EXPECT_EQ(after->api_key, before->api_key) << c.content;
    // A file without the key gains an explicit true, so absent and true have to count as the same
    // here.
    EXPECT_EQ(after->write_blank.value_or(true), before->write_blank.value_or(true)) << c.content;
  }
}

// The column in the nesting case can be worked out: the text before the first bracket takes 8
// characters, so the 32nd bracket is at column 40. The object itself is level 1, which makes that
// bracket level 33, the first beyond the limit. The case with 400,000 brackets checks that depth
// is refused early, since a parser that recurses for each level could run out of stack.
TEST(MergePortIntoConfig, RefusesWhatIsNotOneJsonObject) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "parse error"},
      {"{\"port\": \"COM1\",}", "parse error"},
      {"[1, 2]", "not a list"},
      {"\"COM3\"", "not a text"},
      {"null", "not null"},
      {"{\"pad\": " + std::string(33, '[') + std::string(33, ']') + "}",
       "line 1, column 40: groups and lists are nested more than 32 deep"},
      {std::string(400'000, '[') + std::string(400'000, ']'), "nested more than 32 deep"},
  };
  for (const auto& [content, complaint] : cases) {
    auto got = mergePortIntoConfig(content, "COM3");
    ASSERT_FALSE(got) << content;
    EXPECT_NE(got.error().message().find(complaint), std::string::npos) << got.error().message();
  }
}

// The values are compared as parsed JSON, so order and layout play no part here. write_blank is
// false in the original and stays out of the changes to `want`, which shows that a rewrite does
// not turn it on.
TEST(WritePortToConfig, RewritesTheFileAndKeepsOtherValues) {
  TempDir dir;
  TestEnv t(dir, nullptr);
  const std::string original =
      R"({"endpoint": "https://example.test", "api_key": "secret", "serial_block": ["ABCDEFG1"], "pharmacy_name": "Elm St", "write_blank": false, "sim": true})";
  writeFile(t.config_file, original);
  auto path = writePortToConfig("COM4", t.env);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, t.config_file);
  Json want = Json::parse(original);
  want["port"] = "COM4";
  want["sim"] = false;
  EXPECT_EQ(Json::parse(readFile(t.config_file)), want);
  // bin and tmp belong to the test environment. Nothing else may stand beside the settings file,
  // so a rewrite must not leave a work file behind.
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"bin", "pellion-agent.json", "tmp"}));
}

// No settings file exists at the start, and that is not an error: the merge then starts from
// nothing and the file is created.
TEST(WritePortToConfig, NewFileHoldsOnlyTheThreeKeys) {
  TempDir dir;
  TestEnv t(dir, nullptr);
  ASSERT_TRUE(writePortToConfig("COM4", t.env));
  EXPECT_EQ(Json::parse(readFile(t.config_file)),
            Json::parse(R"({"port": "COM4", "sim": false, "write_blank": true})"));
}

// Four ways to be unusable: cut off before the closing brace, a list, a bare text, and a complete
// object with text after it. Every one must be refused before anything is written, as overwriting
// the file would lose settings the technician might still repair by hand.
TEST(WritePortToConfig, BadFileIsLeftAsItWas) {
  for (std::string content : {"{\"port\": \"COM1\"", "[\"COM1\"]", "\"x\"", "{\"a\": 1} trailing"}) {
    TempDir dir;
    TestEnv t(dir, nullptr);
    writeFile(t.config_file, content);
    auto path = writePortToConfig("COM4", t.env);
    ASSERT_FALSE(path) << content;
    EXPECT_TRUE(path.error().message().starts_with("parsing " + t.config_file + ": ")) << path.error().message();
    EXPECT_EQ(readFile(t.config_file), content);
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"bin", "pellion-agent.json", "tmp"}));
  }
}

TEST(WritePortToConfig, FolderThatCannotHoldTheFile) {
  TempDir dir;
  TestEnv t(dir, nullptr);
  writeFile(dir / "plain-file", "x");
  // A plain file stands where a folder is needed, so creating anything below it fails even for an
  // administrator, which removing write permission would not guarantee. The / is applied before
  // the +, so the second part is simply appended to the resulting string.
  t.config_file = dir / "plain-file" + "/pellion-agent.json";
  EXPECT_FALSE(writePortToConfig("COM4", t.env));
  EXPECT_EQ(readFile(dir / "plain-file"), "x");
}

// The steps build on each other. With neither candidate present the program's folder is used, or
// the bare file name when that folder is unknown. The second candidate is created before the
// first, so it is seen to win alone before it loses to the earlier one.
TEST(ConfigPathForWriting, TheFileTheAgentReadsElseBesideTheProgram) {
  TempDir dir;
  const std::string exeFile = dir / "exe.json", cwdFile = dir / "cwd.json";
  const std::vector<std::string> candidates = {exeFile, cwdFile};
  EXPECT_EQ(*configPathForWriting(candidates, dir / "bin"), (fs::path(dir / "bin") / "pellion-agent.json").string());
  EXPECT_EQ(*configPathForWriting(candidates, ""), "pellion-agent.json");
  writeFile(cwdFile, "{}");
  EXPECT_EQ(*configPathForWriting(candidates, dir / "bin"), cwdFile);
  // A file the agent cannot parse is still the one it would read.
  writeFile(exeFile, "{oops");
  EXPECT_EQ(*configPathForWriting(candidates, dir / "bin"), exeFile);
}

TEST(PathToURL, AbsoluteWithForwardSlashes) {
  // Asks the platform how it reads a drive letter. Where backslashes are ordinary characters the
  // Windows path would count as relative, and the expected URL would not apply. In both branches
  // spaces and & stay as they are, with no percent encoding.
  if (fs::path("C:\\x\\y.html").is_absolute()) {
    EXPECT_EQ(pathToURL("C:\\x\\y.html"), "file:///C:/x/y.html");
    EXPECT_EQ(pathToURL("C:\\Program Files\\a&b.html"), "file:///C:/Program Files/a&b.html");
  } else {
    EXPECT_EQ(pathToURL("/x/y.html"), "file:///x/y.html");
    EXPECT_EQ(pathToURL("/opt/a b/a&b.html"), "file:///opt/a b/a&b.html");
  }
  // A relative path is resolved against the working folder, whose name the test cannot know, so
  // only the two ends are checked.
  std::string rel = pathToURL("sheet.html");
  EXPECT_TRUE(rel.starts_with("file:///")) << rel;
  EXPECT_TRUE(rel.ends_with("/sheet.html")) << rel;
  EXPECT_EQ(rel.find('\\'), std::string::npos) << rel;
  EXPECT_GT(rel.size(), std::string("file:///sheet.html").size()) << "made absolute";
}

TEST(LongDate, DayFullMonthYearInTheTimesOwnZone) {
  using namespace std::chrono;
  base::Time t{sys_days(year(2025) / March / 14) + hours(5), 0};
  EXPECT_EQ(longDate(t), "14 March 2025");
  // The instant stays the same and only the zone moves: 05:00 on the 14th less six hours is 23:00
  // on the 13th. Formatting the date without the offset would give the wrong day here.
  t.offset_seconds = -6 * 3600;
  EXPECT_EQ(longDate(t), "13 March 2025");
  EXPECT_EQ(longDate({sys_days(year(2026) / December / 1), 0}), "1 December 2026");
}

// The search resumes one character after each hit, so overlapping hits would count too. The markup
// searched for here cannot overlap itself.
std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(SheetHTML, FourCardsOfTwoBarcodesThenTheClosingCardAndFooter) {
  using namespace std::chrono;
  // The date is passed in, not taken from the clock, so the footer's wording can be compared
  // exactly further down.
  auto page = sheetHTML(base::Time{sys_days(year(2025) / March / 14) + hours(12), 0});
  ASSERT_TRUE(page);
  const std::string& html = *page;
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << html.substr(0, 80);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Corvane scanner setup barcodes</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Corvane scanner setup</h1>"), std::string::npos);
  EXPECT_NE(html.find("<strong>What you are doing:</strong>"), std::string::npos);
  EXPECT_NE(html.find("<strong>If a barcode does not take:</strong>"), std::string::npos);

  const struct {
    std::string title, command;
    bool danger;
  } cards[] = {
      {"1. USB Serial Emulation", "TRMUSB130.", false},
      {"2. Add a CR after every scan", "VSUFCR.", false},
      {"Roll back: USB Keyboard (PC)", "PAP124.", true},
      {"Recover: factory defaults", "DEFALT.", true},
  };
  // Where the search for the next card begins. It moves to the bars of each card found, so a card
  // that is present but out of order fails the test.
  std::size_t at = 0;
  for (const auto& c : cards) {
    std::string head = fmt::format("<div class=\"{}\">\n<h2{}>{}</h2>\n<p class=\"why\">",
                                   c.danger ? "card danger" : "card", c.danger ? " class=\"danger\"" : "", c.title);
    std::size_t card = html.find(head, at);
    ASSERT_NE(card, std::string::npos) << c.title << " in order";
    // Both drawings are made again with the arguments the sheet has to use; they differ only in
    // the second one. Each drawing must appear in the page unchanged, and in this order, as the
    // caption tells the technician to try the first one before the other.
    std::string first = *code128::SVG(c.command, true, 2, 70, 12, c.command);
    std::string second = *code128::SVG(c.command, false, 2, 70, 12, c.command);
    std::string bars = fmt::format(
        "<div class=\"bars\">\n<div class=\"bar\">{}<div class=\"cap\">try this one first</div></div>\n"
        "<div class=\"bar alt\">{}<div class=\"cap\">if the first one does nothing</div></div>\n</div>",
        first, second);
    std::size_t b = html.find(bars, card);
    ASSERT_NE(b, std::string::npos) << c.command;
    // Looks for the next card twice, from this card's start and from its bars. If the bars sat in
    // a later card, the first search would stop at that card's opening, before the bars, and the
    // two positions would differ.
    EXPECT_EQ(html.find("<div class=\"card", card + 1), html.find("<div class=\"card", b)) << "bars inside the card";
    at = b;
  }
  // Four cards with two barcodes each. A larger number would mean a barcode outside the cards,
  // which somebody could scan by mistake.
  EXPECT_EQ(count(html, "<svg "), 8u);
  EXPECT_EQ(count(html, "class=\"card danger\""), 2u);
  // `at` still points at the bars of the last card, so this finds the closing card only if it
  // comes after all four.
  EXPECT_NE(html.find("<h2>After scanning</h2>\n<ol>", at), std::string::npos);
  EXPECT_NE(html.find("HSM USB Serial Driver", at), std::string::npos);
  EXPECT_NE(html.find("You do not need to set a baud rate. USB serial ignores it."), std::string::npos);
  EXPECT_NE(html.find("<footer>Generated by pellion-agent v0.10.1 on 14 March 2025. Commands verified against the\n"
                      "Honeywell Genesis 7580g and Xenon 1900/1902 user guides.</footer>"),
            std::string::npos);
  EXPECT_NE(html.find("whatever window has focus, which is how stations ran before v0.6."), std::string::npos);
  EXPECT_NE(html.find("<p class=\"why\">Puts every setting back. Only for a scanner that has been programmed into a "
                      "corner \u2014 you will have to scan 1 and 2 again afterwards.</p>"),
            std::string::npos);
  for (std::string_view rule :
       {"color:#16283A", "#0B3D66", "#4B6478", "#D7E2EC", "#F2F6FA", "#B3261E", "#B26A00", "max-width:820px",
        "padding:32px", "border-radius:12px", "break-inside:avoid", "border-color:#F0CFCB;background:#FDF7F6",
        "gap:24px", "flex-wrap:wrap", "opacity:.85", "@media print{body{padding:12px}"}) {
    EXPECT_NE(html.find(rule), std::string::npos) << rule;
  }
}

TEST(WriteSheet, WhereAskedInTheUsersFolderOrInTheTemporaryFolder) {
  TempDir dir;
  TestEnv t(dir, nullptr);
  auto page = sheetHTML();
  ASSERT_TRUE(page);

  auto asked = writeSheet(dir / "my sheet.html", t.env);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(*asked, dir / "my sheet.html");
  EXPECT_EQ(readFile(*asked), *page);

  // Where the user's own files are, never into the program's folder, which
  // an uninstall would leave behind with the sheet in it.
  auto mine = writeSheet("", t.env);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, (fs::path(t.user_dir) / "Corvane-scanner-setup.html").string());
  // Has to be checked before the next step, which writes the sheet to exactly this place.
  EXPECT_FALSE(fs::exists(fs::path(t.program_dir) / "Corvane-scanner-setup.html"));
  // With no such folder, beside the program.
  t.env.user_dir = [] { return std::string(); };
  auto beside = writeSheet("", t.env);
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, (fs::path(t.program_dir) / "Corvane-scanner-setup.html").string());

  writeFile(dir / "plain-file", "x");
  const std::string blocked = dir / "plain-file" + "/sheet.html";
  // The fallback counts as success, and the returned path is how the caller learns that the sheet
  // is not where it was asked for.
  auto fallback = writeSheet(blocked, t.env);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, (fs::path(t.temp_dir) / "Corvane-scanner-setup.html").string());
  EXPECT_EQ(readFile(*fallback), *page);

  // Now the fallback is blocked as well, so no place is left and the error has to reach the
  // caller. The blocking file must come through both attempts untouched.
  t.temp_dir = dir / "plain-file";
  auto failed = writeSheet(blocked, t.env);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("plain-file"), std::string::npos) << failed.error().message();
  EXPECT_EQ(readFile(dir / "plain-file"), "x");
}

TEST(RunSetup, UsageHelpAndBadOptions) {
  TempDir dir;
  {
    TestEnv t(dir, nullptr);
    // Help that was asked for gives status 0 and a mistake in the options gives 2, yet the text
    // goes to the error stream in both cases, which keeps standard output empty.
    EXPECT_EQ(runSetup({"--help"}, t.env), 0);
    std::string err = t.console.Err();
    EXPECT_TRUE(
        err.starts_with("pellion-agent setup \u2014 put this station's scanner on its own COM port\n\nRun it "
                        "with no options"))
        << err;
    EXPECT_NE(err.find("pellion-agent.json. Nothing else in that file is touched.\n\nOptions:\n  -list-ports\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  -wait duration\n    \thow long to watch for a new COM port (default 1m30s)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(t.console.Out(), "");
  }
  // An unknown option, a value that is not a duration and an option without its value. All three
  // share one folder, so the listing would also show a trace left by an earlier round.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--wait=soon"}, {"--sheet-path"}}) {
    TestEnv t(dir, nullptr);
    EXPECT_EQ(runSetup(args, t.env), 2) << args[0];
    EXPECT_NE(t.console.Err().find("Options:\n"), std::string::npos);
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"bin", "tmp"})) << "nothing written";
  }
}

TEST(RunSetup, SheetComesFirstThenListThenDetect) {
  TempDir dir;
  FakePorts ports;
  TestEnv t(dir, ports.Lister());
  const std::string path = dir / "sheet.html";
  // With both options given, the sheet is written and the run ends there. The zero calls show that
  // detection did not even take its first listing of the ports.
  EXPECT_EQ(runSetup({"--detect", "--sheet", "--sheet-path", path}, t.env), 0);
  EXPECT_EQ(t.console.Out(), "Barcode sheet: " + path + "\n");
  EXPECT_EQ(t.Opened(), std::vector<std::string>{pathToURL(path)});
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(ports.calls, 0) << "no watching";

  // Listing the ports wins over the sheet in turn: the second sheet is not written although a path
  // for it was given.
  TestEnv l(dir, ports.Lister());
  EXPECT_EQ(runSetup({"--sheet", "--list-ports", "--sheet-path", dir / "other.html"}, l.env), 0);
  EXPECT_FALSE(fs::exists(dir / "other.html"));
  EXPECT_TRUE(l.console.Out().starts_with("No serial ports on this PC.")) << l.console.Out();
}

TEST(RunSetup, SheetThatCannotBeWrittenAnywhere) {
  TempDir dir;
  TestEnv t(dir, nullptr);
  writeFile(dir / "plain-file", "x");
  t.temp_dir = dir / "plain-file";
  EXPECT_EQ(runSetup({"--sheet", "--sheet-path", dir / "plain-file" + "/s.html"}, t.env), 1);
  EXPECT_TRUE(t.console.Err().starts_with("could not write the barcode sheet: ")) << t.console.Err();
  EXPECT_EQ(t.console.Out(), "");
  // The browser must not be sent to a page that does not exist.
  EXPECT_TRUE(t.Opened().empty());
}

// The ports are printed in the order the lister gives them, COM3 before COM1, unlike in the
// wizard, which sorts them. Having no ports is an ordinary answer with status 0; only a listing
// that fails gives 1.
TEST(RunSetup, ListPorts) {
  TempDir dir;
  FakePorts ports;
  struct Case {
    std::vector<std::string> now;
    std::optional<std::string> failure;
    int status;
    std::string out, err;
  } cases[] = {
      {{},
       std::nullopt,
       0,
       "No serial ports on this PC.\nIf the scanner is plugged in, it is probably still in keyboard mode:\n"
       "run \"pellion-agent setup\" to switch it over.\n",
       ""},
      {{"COM3", "COM1"},
       std::nullopt,
       0,
       "Serial ports on this PC:\n  COM3\n  COM1\n\nPut the scanner's one in pellion-agent.json as \"port\".\n",
       ""},
      {{}, "no access", 1, "", "could not list serial ports: no access\n"},
  };
  for (const auto& c : cases) {
    ports.now = c.now;
    ports.failure = c.failure;
    TestEnv t(dir, ports.Lister());
    EXPECT_EQ(runSetup({"-list-ports"}, t.env), c.status);
    EXPECT_EQ(t.console.Out(), c.out);
    EXPECT_EQ(t.console.Err(), c.err);
  }
}

TEST(RunSetup, DetectOneNewPortTwoOrNone) {
  TempDir dir;
  struct Case {
    std::vector<std::string> later;
    int status;
    std::string out, err;
  } cases[] = {
      {{"COM1", "COM9"}, 0, "New port: COM9\n", ""},
      {{"COM9", "COM1", "COM8"},
       1,
       "",
       "more than one new port appeared (COM8, COM9) \u2014 unplug everything except the scanner and run setup "
       "again\n"},
      {{}, 1, "", "no new COM port appeared within 1s\n"},  // a port that went away is not a new one
  };
  for (const auto& c : cases) {
    FakePorts ports;
    ports.now = {"COM1"};
    // The first listing is the state before the scanner is plugged in, and the second already
    // shows the change. For the two-port case that leaves COM9 and COM8 once COM1 is taken away,
    // and the message names them in sorted order.
    ports.switch_at = 2;
    ports.later = c.later;
    TestEnv t(dir, ports.Lister());
    EXPECT_EQ(runSetup({"--detect", "--wait=1s"}, t.env), c.status);
    // The invitation to plug in is printed before the result is known, so it is there in the
    // failing cases too; the complaint itself goes to the error stream.
    EXPECT_EQ(t.console.Out(), "Watching for a new COM port. Plug the scanner in now.\n" + c.out);
    EXPECT_EQ(t.console.Err(), c.err);
  }
}

// The whole wizard with every answer given at once.
struct WizardRun {
  // The run is over when the constructor returns, so a test only has to look at what it left
  // behind. The short wait keeps a run that goes on to watch for a port from holding up the tests.
  WizardRun(std::vector<std::string> ports, std::string answers, std::vector<std::string> args = {})
      : t(dir, lister(std::move(ports)), std::move(answers)) {
    args.insert(args.begin(), {"--sheet-path", dir / "sheet.html", "--wait=1s"});
    status = runSetup(args, t.env);
  }
  // The list is copied into the function and is the same at each call, so no new port can turn up
  // during these runs.
  static PortLister lister(std::vector<std::string> ports) {
    return [ports]() -> base::Expected<std::vector<std::string>> { return ports; };
  }
  std::string Out() { return t.console.Out(); }

  // Declared before the environment because members are initialised in this order and the
  // environment is built from the folder. Destruction runs the other way, so the folder outlasts
  // the environment.
  TempDir dir;
  TestEnv t;
  int status = -1;
};

TEST(Wizard, WholeRunWithAPortPickedByNumber) {
  // The four lines answer the sheet, the driver, the port and the logon prompts. The ports are
  // handed over as COM7, COM3 but shown sorted, so 2 means COM7; picking from the unsorted list
  // would save COM3.
  WizardRun w({"COM7", "COM3"}, "\n\n2\n\n");
  EXPECT_EQ(w.status, 0);
  const std::string sheet = w.dir / "sheet.html";
  const std::string want =
      "\nCorvane station setup\n======================\n\n"
      "This puts the barcode scanner on a COM port of its own, so the tech no longer\n"
      "has to click the agent's window before scanning, and so two scanners on one PC\n"
      "can be told apart.\n\n"
      "You will need: the scanner, its USB cable, and about five minutes.\n\n"
      "Step 1 of 6: what this PC has right now\n"
      "  Serial ports already here (we will ignore these):\n    COM3\n    COM7\n\n"
      "Step 2 of 6: the configuration barcodes\n"
      "  A sheet has been written to:\n    " +
      sheet +
      "\n"
      "  It is opening in your browser. Print it, or scan it off the screen.\n\n"
      "  Scan barcode 1 (USB Serial Emulation), then barcode 2 (Add a CR).\n"
      "  The scanner beeps and may re-connect itself after the first one.\n"
      "\n  Press Enter once you have scanned both. "
      "\nStep 3 of 6: Honeywell's USB serial driver\n";
  EXPECT_TRUE(w.Out().starts_with(want)) << w.Out();
  EXPECT_NE(w.Out().find("https://sps.honeywell.com"), std::string::npos);
  EXPECT_NE(w.Out().find("\"HSM USB Serial Driver\""), std::string::npos);
  // The driver's step is read in an 80-column console: a line of 80 or more
  // wraps, mid-word.
  {
    auto from = w.Out().find("Step 3 of 6");
    auto to = w.Out().find("Step 4 of 6");
    ASSERT_NE(to, std::string::npos);
    std::istringstream step(w.Out().substr(from, to - from));
    // The length is in bytes, so a character outside ASCII counts for more than its one column,
    // and the check can only be stricter than the console.
    for (std::string line; std::getline(step, line);) EXPECT_LT(line.size(), 80u) << line;
  }
  // Answers are read from a stream and not echoed, so whatever follows a prompt continues on the
  // same line: "Using COM7" comes straight after the prompt text.
  const std::string rest =
      "\n  Press Enter once the driver is installed and the scanner is plugged back in. "
      "\nStep 4 of 6: which port the scanner is on\n"
      "  Serial ports on this PC right now:\n"
      "    1) COM3   (was already here when setup started)\n"
      "    2) COM7   (was already here when setup started)\n"
      "  A scanner that was plugged in before setup ran is in that list.\n\n"
      "  Type the number of the scanner's port, or press Enter to watch for a new one (q to give up): "
      "  Using COM7\n"
      "\nStep 5 of 6: saving it\n"
      "  " +
      w.t.config_file +
      " now reads the scanner on COM7.\n"
      "\nStep 6 of 6: starting by itself\n"
      "  Windows reboots this PC for its own reasons, usually overnight. Corvane\n"
      "  can come back on its own the next time somebody logs in, so nobody has to\n"
      "  remember to open it.\n\n"
      "  Start Corvane Station at logon? [Y/n]: "
      "\n  (the logon start would be installed here)\n"
      "\nDone. Start Corvane Station, scan a fill label, then scan the barcode on one\n"
      "of the stickers: the screen should say the vial is linked.\n\n"
      "To go back to keyboard mode later: scan the \"Roll back: USB Keyboard (PC)\"\n"
      "barcode on the sheet, and delete the \"port\" line from pellion-agent.json.\n";
  EXPECT_TRUE(w.Out().ends_with(rest)) << w.Out();
  EXPECT_EQ(w.t.console.Err(), "");
  EXPECT_EQ(w.t.Opened(), std::vector<std::string>{pathToURL(sheet)});
  EXPECT_EQ(Json::parse(readFile(w.t.config_file)),
            Json::parse(R"({"port": "COM7", "sim": false, "write_blank": true})"));
}

// Input that ends at the first two prompts closes the wizard quietly with status 0. At the port
// prompt it is a failure, since no port was chosen. At the logon question the port is already
// saved, so the run finishes with 0, but the logon start is left alone; an empty line there would
// have meant yes.
TEST(Wizard, EndOfInputAtEachPrompt) {
  struct Case {
    std::string answers;
    int status;
    std::string last_text;  // the end of what was printed
    bool written;
  } cases[] = {
      {"", 0, "\n  Press Enter once you have scanned both. ", false},
      {"\n", 0, "\n  Press Enter once the driver is installed and the scanner is plugged back in. ", false},
      {"\n\n", 1,
       "(q to give up):   setup stopped before a port was chosen\n\n"
       "  You can also set it by hand: put \"port\": \"COM3\" in pellion-agent.json.\n",
       false},
      {"\n\n1\n", 0,
       "  Start Corvane Station at logon? [Y/n]: \n\n  Left alone. You can set it later with:\n"
       "    pellion-agent.exe --install-autostart\n\nDone.",
       true},
  };
  for (const auto& c : cases) {
    WizardRun w({"COM1"}, c.answers);
    EXPECT_EQ(w.status, c.status) << Json(c.answers);
    std::string out = w.Out();
    // The last case runs on past its prompt to the closing text, so the output is cut just after
    // "Done.", which is five characters long.
    std::string tail = c.last_text.starts_with("  Start") ? out.substr(0, out.find("Done.") + 5) : out;
    EXPECT_TRUE(tail.ends_with(c.last_text)) << out;
    EXPECT_EQ(fs::exists(w.t.config_file), c.written);
    EXPECT_EQ(w.t.console.Err(), "");
  }
}

// An empty line accepts the offer, as do y and yes in any letter case with spaces around them.
// Anything else counts as no and is not asked again, so a mistyped answer does not change how the
// PC starts.
TEST(Wizard, LogonAnswers) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},    {"y", true},  {"Y", true},      {"yes ", true},  {" YES", true},
      {"no", false}, {"n", false}, {"maybe", false}, {"yess", false},
  };
  for (const auto& [answer, offered] : cases) {
    WizardRun w({"COM1"}, "\n\n1\n" + answer + "\n");
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.Out().find("(the logon start would be installed here)") != std::string::npos, offered) << answer;
    // Checked together with the line above so that exactly one of the two outcomes is reported for
    // each answer.
    EXPECT_EQ(w.Out().find("Left alone.") != std::string::npos, !offered) << answer;
  }
}

TEST(Wizard, BadAnswersAskAgain) {
  WizardRun w({"COM1", "COM2", "COM3"}, "\n\n0\n4\nabc\n1 2\ncom2\n\n");
  EXPECT_EQ(w.status, 0);
  std::string out = w.Out();
  for (std::string_view complaint :
       {"\n  there is no port 0 on that list\n\n", "\n  there is no port 4 on that list\n\n",
        "\n  \"abc\" is not one of the ports on that list\n\n",
        "\n  \"1 2\" is not one of the ports on that list\n\n"}) {
    EXPECT_NE(out.find(complaint), std::string::npos) << complaint;
  }
  // Four refused answers and the accepted one: the list is printed afresh before each prompt, so
  // the numbers typed refer to what is on the screen.
  EXPECT_EQ(count(out, "  Serial ports on this PC right now:\n"), 5u);
  EXPECT_NE(out.find("  Using COM2\n"), std::string::npos);
  EXPECT_EQ(Json::parse(readFile(w.t.config_file))["port"], "COM2");
}

TEST(Wizard, QuitAtThePortPrompt) {
  WizardRun w({}, "\n\nQ\n");
  EXPECT_EQ(w.status, 1);
  EXPECT_NE(w.Out().find("  This PC has no serial ports yet, so the scanner is not on one.\n\n"), std::string::npos);
  EXPECT_NE(w.Out().find("  setup stopped before a port was chosen\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(w.t.config_file));
}

TEST(Wizard, SettingsFileThatCannotBeUpdated) {
  TempDir dir;
  TestEnv t(dir, WizardRun::lister({"COM5"}), "\n\n1\n");
  writeFile(t.config_file, "[\"not\", \"an object\"]");
  EXPECT_EQ(runSetup({"--sheet-path", dir / "s.html"}, t.env), 1);
  EXPECT_TRUE(t.console.Err().starts_with("  could not update the config: parsing " + t.config_file + ": "))
      << t.console.Err();
  // The port already chosen is repeated in the advice, so the technician can finish by hand
  // without going through the steps again.
  EXPECT_TRUE(t.console.Err().ends_with("\n  Set it by hand instead: \"port\": \"COM5\" in pellion-agent.json\n"))
      << t.console.Err();
  EXPECT_EQ(readFile(t.config_file), "[\"not\", \"an object\"]");
  // The run stops at the failed save: step 6 would set up a logon start for a station whose
  // scanner is not configured.
  EXPECT_TRUE(t.console.Out().ends_with("\nStep 5 of 6: saving it\n")) << t.console.Out();
}

// Step 5 shows the settings file's complaint: a quote missing after the key
// must not put the key on the screen.
TEST(Wizard, ATornKeyLineIsNotShown) {
  TempDir dir;
  TestEnv t(dir, WizardRun::lister({"COM5"}), "\n\n1\n");
  const std::string torn = "{\n  \"api_key\": \"KEYMARK-93be1f,\n  \"sim\": true\n}\n";
  writeFile(t.config_file, torn);
  EXPECT_EQ(runSetup({"--sheet-path", dir / "s.html"}, t.env), 1);
  EXPECT_TRUE(t.console.Err().starts_with("  could not update the config: parsing " + t.config_file +
                                          ": parse error at line 3, column 0: "))
      << t.console.Err();
  // The JSON library's own message quotes the text it read last, which here would be the key. Only
  // the position may be passed on, and both streams are searched because the screen shows both.
  EXPECT_EQ(t.console.Err().find("KEYMARK"), std::string::npos) << t.console.Err();
  EXPECT_EQ(t.console.Out().find("KEYMARK"), std::string::npos) << t.console.Out();
  EXPECT_EQ(readFile(t.config_file), torn);
}

TEST(Wizard, SheetThatCannotBeWritten) {
  TempDir dir;
  TestEnv t(dir, WizardRun::lister({}), "\n\n1\n");
  writeFile(dir / "plain-file", "x");
  t.temp_dir = dir / "plain-file";
  EXPECT_EQ(runSetup({"--sheet-path", dir / "plain-file" + "/s.html"}, t.env), 1);
  EXPECT_TRUE(t.console.Err().starts_with("could not write the barcode sheet: ")) << t.console.Err();
  // Without the sheet there is nothing to scan, so the wizard ends before the heading of step 2
  // and the remaining answers are not used.
  EXPECT_EQ(t.console.Out().find("Step 2"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.config_file));
}

TEST(LinePrompt, LinesCarriageReturnsLastLineAndOverlongAnswers) {
  // Covers a CR before the line end, a plain line end, an empty line and a last line without an
  // end. The empty line has to come back as an empty string, because only the end of input is
  // reported as no answer.
  std::string text = "one\r\ntwo\n\nlast";
  LinePrompt p(std::make_shared<TextReader>(text), [](std::string_view) {});
  EXPECT_EQ(p.Ask("?"), "one");
  EXPECT_EQ(p.Ask("?"), "two");
  EXPECT_EQ(p.Ask("?"), "");
  EXPECT_EQ(p.Ask("?"), "last");
  EXPECT_EQ(p.Ask("?"), std::nullopt);
  // Asked a second time to show that the end is remembered and the prompt goes on giving no
  // answer.
  EXPECT_EQ(p.Ask("?"), std::nullopt);

  // 70,000 characters exceed the limit of 65,536. The "1" after them is a valid answer, and the
  // second question must still get nothing: otherwise the rest of a garbled input could pick a
  // port.
  LinePrompt big(std::make_shared<TextReader>(std::string(70000, 'x') + "\n1\n", 4096), [](std::string_view) {});
  EXPECT_EQ(big.Ask("?"), std::nullopt) << "a 64 KiB answer ends the input";
  EXPECT_EQ(big.Ask("?"), std::nullopt);
}

}  // namespace
}  // namespace agent
