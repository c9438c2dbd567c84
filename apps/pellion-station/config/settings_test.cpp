/*
 * Checks the settings code in stages: JSON text is decoded into a FileConfig, a file is picked
 * from a list of candidate paths, and decoded values are merged into Options next to the flags
 * given on the command line. The larger tests are tables walked by a loop, so a new case is
 * usually a new row. The merge tests go through the local decode helper, so a row whose JSON is
 * refused is reported there and then merges an empty FileConfig. The loader tests use real folders
 * under the system's temporary directory, and one test changes the working directory of the whole
 * process while it runs.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/platform.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reports a refused text without ending the test: the caller gets an empty FileConfig and goes on,
// so later mismatches in the same test may only be echoes of this first failure.
FileConfig decode(std::string_view text) {
  auto c = DecodeFileConfig(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().message());
  return c ? *c : FileConfig{};
}

TEST(DecodeFileConfig, KeysAndTypes) {
  // The odd spellings "Endpoint" and "API_KEY" show that keys match whatever their case, and the
  // nested "unknown" group shows that a key nobody knows is passed over, whatever its value.
  FileConfig c = decode(R"({
    "Endpoint": "http://cloud.example", "API_KEY": "k", "station_id": "S1", "port": "COM3", "sim": true,
    "queue_file": "q.jsonl", "expiry": "20s", "write_blank": false, "nfc_sim": true, "nfc_sim_serial": "1234567B",
    "nfc_reader": "ACR", "claim_path": "/c", "serial_block": ["00000000", "1234567B"], "ledger_file": "l.jsonl",
    "tag_url_prefix": "https://v.example/", "chip_timeout": "45s", "release": true, "batch_void": true,
    "reason": "damaged", "baud": 115200, "tray": true, "log_file": "a.log", "card": false, "ui": true,
    "ui_port": 9000, "quiet": true, "pharmacy_name": "Main St", "mode_idle": "2m",
    "unknown": {"nested": [1, 2, null]}
  })");
  EXPECT_EQ(c.endpoint, "http://cloud.example");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.station_id, "S1");
  EXPECT_EQ(c.port, "COM3");
  EXPECT_TRUE(c.sim);
  EXPECT_EQ(c.queue_file, "q.jsonl");
  EXPECT_EQ(c.expiry, "20s");
  // Compared as an optional: false here means the file said so, which differs from the nullopt of
  // an absent key. The same holds for card.
  EXPECT_EQ(c.write_blank, false);
  EXPECT_TRUE(c.nfc_sim);
  EXPECT_EQ(c.nfc_sim_serial, "1234567B");
  EXPECT_EQ(c.nfc_reader, "ACR");
  EXPECT_EQ(c.claim_path, "/c");
  EXPECT_EQ(c.serial_block, (std::vector<std::string>{"00000000", "1234567B"}));
  EXPECT_EQ(c.ledger_file, "l.jsonl");
  EXPECT_EQ(c.tag_url_prefix, "https://v.example/");
  EXPECT_EQ(c.chip_timeout, "45s");
  EXPECT_TRUE(c.release);
  EXPECT_TRUE(c.batch_void);
  EXPECT_EQ(c.reason, "damaged");
  EXPECT_EQ(c.baud, 115200);
  EXPECT_TRUE(c.tray);
  EXPECT_EQ(c.log_file, "a.log");
  EXPECT_EQ(c.card, false);
  EXPECT_TRUE(c.ui);
  EXPECT_EQ(c.ui_port, 9000);
  EXPECT_TRUE(c.quiet);
  EXPECT_EQ(c.pharmacy_name, "Main St");
  EXPECT_EQ(c.mode_idle, "2m");
}

TEST(DecodeFileConfig, AbsentNullAndRepeatedKeys) {
  FileConfig none = decode("{}");
  EXPECT_EQ(none.write_blank, std::nullopt);
  EXPECT_EQ(none.card, std::nullopt);
  EXPECT_EQ(none.baud, 0);
  // A null counts as an absent key for each of these types: optionals stay unset, texts empty and
  // numbers zero.
  FileConfig nulls = decode(R"({"write_blank": null, "card": null, "port": null, "baud": null})");
  EXPECT_EQ(nulls.write_blank, std::nullopt);
  EXPECT_EQ(nulls.card, std::nullopt);
  EXPECT_EQ(nulls.port, "");
  EXPECT_EQ(decode(R"({"PORT": "COM1", "port": "COM2"})").port, "COM2");  // the later spelling wins
  EXPECT_EQ(decode("\xEF\xBB\xBF{\"port\": \"COM4\"}").port, "COM4");     // a byte-order mark from Notepad
}

TEST(DecodeFileConfig, ParseErrors) {
  struct Case {
    std::string text;
    std::string complaint;  // part of it
  };
  // Rows with NUL bytes pass an explicit length, because a std::string built from a bare literal
  // would stop at the first NUL. The 26-byte row is the 13 characters of {"sim": true} in two
  // bytes each with no byte-order mark, so only its NULs give it away. The huge number under
  // "port" shows that a wrong type is reported ahead of a number out of range.
  const Case cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"  \n", "parse error at line 2"},
      {"{", "parse error at line 1, column 2"},
      {R"({"port": "COM3",})", "parse error"},
      {R"({"port": "COM3"} x)", "parse error"},
      {"null", "one group in braces"},
      {"[]", "one group in braces { ... }, not a list"},
      {R"({"baud": "9600"})", "\"baud\" must be a whole number, not a text"},
      {R"({"BAUD": 9600.0})", "\"baud\" must be a whole number, not a number with a fraction"},
      {R"({"baud": 99999999999})", "too large"},
      {R"({"baud": 99999999999999999999})", "\"baud\" is out of range: the number is too large"},
      {R"({"ui_port": -99999999999999999999})", "\"ui_port\" is out of range: the number is too small"},
      {R"({"port": 99999999999999999999})", "\"port\" must be a text in quotes, not a number"},
      {std::string("\xFF\xFE{\0}\0", 6),
       "the file is saved as UTF-16 (\"Unicode\"), which Corvane cannot read; open "
       "it in Notepad, choose File > Save As, set Encoding to UTF-8 and save it again"},
      {std::string("\xFE\xFF\0{\0}", 6), "the file is saved as UTF-16"},
      {std::string("{\0\"\0s\0i\0m\0\"\0:\0 \0t\0r\0u\0e\0}\0", 26), "the file has NUL bytes in it"},
      {R"({"sim": "true"})", "\"sim\" must be true or false, not a text"},
      {R"({"card": 1})", "\"card\" must be true or false, not a whole number"},
      {R"({"endpoint": ["a"]})", "\"endpoint\" must be a text in quotes, not a list"},
      {R"({"serial_block": "00000000"})", "\"serial_block\" must be a list of texts in quotes, not a text"},
      {R"({"serial_block": ["00000000", 7]})", "must be a list of texts in quotes, not a whole number"},
      {R"({"expiry": 30})", "\"expiry\" must be a text in quotes, not a whole number"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFileConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.complaint), std::string::npos) << c.text << " -> " << r.error().message();
    // The JSON library starts its exception texts with this tag, which means nothing to someone
    // editing a settings file.
    EXPECT_EQ(r.error().message().find("json.exception"), std::string::npos);
  }
}

// The file holds the station's key: a typo next to it must not bring the key
// into the complaint, which the start-up alert, the log and the wizard show.
TEST(DecodeFileConfig, ComplaintsNeverQuoteTheFile) {
  const std::string key = "KEYMARK-5d1c0e9a";
  struct Case {
    std::string text;
    std::string complaint;  // the whole of it
  };
  const Case cases[] = {
      {"{\n  \"api_key\": \"" + key + ",\n  \"sim\": true\n}\n",
       "parse error at line 3, column 0: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"api_key\": \"" + key,
       "parse error at line 1, column 30: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"api_key\": " + key + "}",
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal"},
      {"{\"api_key\": \"" + key + "\\q\"}",
       "parse error at line 1, column 31: syntax error while parsing value - "
       "invalid string: forbidden character after backslash"},
      {"{\"baud\": 1e99999" + key + "}", "number overflow parsing"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFileConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.complaint) << c.text;
    EXPECT_EQ(r.error().message().find("KEYMARK"), std::string::npos) << r.error().message();
  }
}

TEST(DecodeFileConfig, TextThatIsNotUTF8IsSaidToBeSo) {
  // Both UTF-16 byte orders and a stray NUL after otherwise good JSON share one error kind, so a
  // caller can tell an encoding problem from a typo without reading the message.
  for (const std::string& text :
       {std::string("\xFF\xFE{\0}\0", 6), std::string("\xFE\xFF\0{\0}", 6), std::string("{\"sim\": true}\0", 14)}) {
    auto r = DecodeFileConfig(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrConfigEncoding)) << r.error().message();
  }
  EXPECT_FALSE(DecodeFileConfig("{").error().Is(ErrConfigEncoding));
}

TEST(DecodeFileConfig, NestingDeeperThanTheLimitIsRefused) {
  // The outer group is the first level, so depth - 1 brackets bring the total to depth. The text
  // before the first bracket is 8 characters long. One level too many therefore takes
  // kMaxJsonNesting brackets, and the last of them, at column 8 + kMaxJsonNesting, is the one the
  // complaint points at.
  auto nested = [](int depth) {
    return "{\"pad\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(DecodeFileConfig(nested(kMaxJsonNesting))) << "as deep as allowed";
  auto deep = DecodeFileConfig(nested(kMaxJsonNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), fmt::format("line 1, column {}: groups and lists are nested more than {} deep",
                                                8 + kMaxJsonNesting, kMaxJsonNesting));
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(DecodeFileConfig("{\"pad\": \"" + std::string(1000, '[') + "\\\"{\"}"));
  // Hundreds of thousands of levels end at the limit, not the stack.
  EXPECT_FALSE(DecodeFileConfig(std::string(400'000, '[') + std::string(400'000, ']')));
}

TEST(SettingsKeysInOrder, AsWrittenWithRepeats) {
  // Only top-level keys are listed, so the "x" inside "A" is missing. Case and repeats are kept as
  // written, unlike in DecodeFileConfig, where two spellings end up in one field.
  EXPECT_EQ(SettingsKeysInOrder(R"({"b": 1, "A": {"x": [1]}, "a": 2, "b": 3})"),
            (std::vector<std::string>{"b", "A", "a", "b"}));
  EXPECT_TRUE(SettingsKeysInOrder("[1]").empty());
  // A text that breaks off gives no keys at all, not even the "a" that had been read by then.
  EXPECT_TRUE(SettingsKeysInOrder("{\"a\": ").empty());
}

// Gives each test its own folder, named after the test, with "exe" and "work" inside standing for
// the two places a settings file may be. Tests must go through Candidates so that no real settings
// file on the machine is read.
class LoadFileConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("pellion-settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left; a leftover file would break the test
    // that expects none.
    fs::remove_all(root_);
    fs::create_directories(root_ / "exe");
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string At(const char* dir) { return (root_ / dir / "pellion-agent.json").string(); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader opens it.
  void Write(const char* dir, std::string_view text) { std::ofstream(At(dir)) << text; }
  // The order is the precedence under test: the loader takes the first candidate that exists.
  std::vector<std::string> Candidates() { return {At("exe"), At("work")}; }

  fs::path root_;
};

TEST_F(LoadFileConfig, NoFileIsNoFailure) {
  auto r = loadFileConfig(Candidates());
  ASSERT_TRUE(r);
  // Having no file is a success with an unset config, so callers must test config before using it.
  EXPECT_FALSE(r->config);
  EXPECT_EQ(r->path, "");
}

TEST_F(LoadFileConfig, TheFileBesideTheExecutableWins) {
  Write("work", R"({"port": "work"})");
  auto r = loadFileConfig(Candidates());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, At("work"));
  EXPECT_EQ(r->config->port, "work");

  // The work file is still there, so this second load shows precedence and not merely that the exe
  // file can be found.
  Write("exe", R"({"port": "exe"})");
  r = loadFileConfig(Candidates());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, At("exe"));
  EXPECT_EQ(r->config->port, "exe");
}

TEST_F(LoadFileConfig, AnEmptyFileIsAParseErrorNotAMissingFile) {
  Write("exe", "");
  // A good file further down the list must not hide a broken one ahead of it: the search ends at
  // the first file that exists, even when it cannot be parsed.
  Write("work", R"({"port": "work"})");
  auto r = loadFileConfig(Candidates());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrConfigParse));
  const ConfigParseError* parse = r.error().As<ConfigParseError>();
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->path, At("exe"));
  EXPECT_EQ(r.error().message(), "parse " + At("exe") + ": " + parse->err.message());
}

TEST_F(LoadFileConfig, AFileThatCannotBeReadIsNotAParseError) {
  fs::create_directories(At("exe"));  // a folder where the file should be
  auto r = loadFileConfig(Candidates());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrConfigParse));
  EXPECT_EQ(r.error().As<ConfigParseError>(), nullptr);
}

TEST(ConfigCandidates, BesideTheProgramThenTheWorkingFolderOnce) {
  // Remembered so that the working directory can be put back. That happens before the size
  // assertions, because a failing ASSERT returns at once and would leave later tests in the wrong
  // folder.
  fs::path here = fs::current_path();
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  fs::path exeDir = fs::path(*exe).parent_path();

  fs::current_path(exeDir);
  auto same = configCandidates();
  fs::current_path(fs::temp_directory_path());
  // Read back instead of reusing the temporary path, since the system may report the same folder
  // in another form, for instance with a symbolic link resolved.
  fs::path tmp = fs::current_path();
  auto apart = configCandidates();
  fs::current_path(here);

  // With the working directory equal to the program's folder both candidates are the same path,
  // and it is listed once.
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(fs::path(same[0]), exeDir / "pellion-agent.json");
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0], same[0]);
  EXPECT_EQ(fs::path(apart[1]), tmp / "pellion-agent.json");
}

// One merge scenario. The loop applies before to fresh Options, merges the decoded file with
// given, then runs check; a null before leaves the defaults untouched.
struct MergeCase {
  const char* name;
  std::string file;
  // Holds flag names, not file keys, and the two can differ: the key station_id is held back by
  // the flag "station".
  std::set<std::string> given;
  std::function<void(Options&)> before;  // command-line values
  std::function<void(const Options&)> check;
};

TEST(MergeFileConfig, Table) {
  // Values such as 30s, 9600 and 8478 in the checks are the defaults of Options, so changing a
  // default means changing these rows. In the second row the expiry "nonsense" causes no complaint
  // because its flag was given, and the file's value is then not even parsed.
  const MergeCase cases[] = {
      {"strings replace defaults; empty strings keep them",
       R"({"endpoint": "http://e", "port": "", "reason": "x"})",
       {},
       nullptr,
       [](const Options& o) {
         EXPECT_EQ(o.endpoint, "http://e");
         EXPECT_EQ(o.port, "");
         EXPECT_EQ(o.reason, "x");
       }},
      {"a flag named on the command line ignores the file",
       R"({"port": "COM9", "station_id": "file", "expiry": "nonsense"})",
       {"port", "station", "expiry"},
       [](Options& o) {
         o.station = "";
         o.port = "COM1";
       },
       [](const Options& o) {
         EXPECT_EQ(o.port, "COM1");
         EXPECT_EQ(o.station, "");
         EXPECT_EQ(o.expiry, 30s);
       }},
      {"zero numbers keep the defaults",
       R"({"baud": 0, "ui_port": 0})",
       {},
       nullptr,
       [](const Options& o) {
         EXPECT_EQ(o.baud, 9600);
         EXPECT_EQ(o.ui_port, 8478);
       }},
      {"non-zero numbers replace them",
       R"({"baud": 19200, "ui_port": 9001})",
       {},
       nullptr,
       [](const Options& o) {
         EXPECT_EQ(o.baud, 19200);
         EXPECT_EQ(o.ui_port, 9001);
       }},
      {"plain booleans only switch on",
       R"({"tray": false, "sim": true, "ui": false})",
       {},
       [](Options& o) {
         o.tray = true;
         o.ui = true;
       },
       [](const Options& o) {
         EXPECT_TRUE(o.tray);  // a desktop build stays in tray mode
         EXPECT_TRUE(o.sim);
         EXPECT_TRUE(o.ui);
       }},
      {"the tray flag set to false on the command line wins",
       R"({"tray": true})",
       {"tray"},
       [](Options& o) { o.tray = false; },
       [](const Options& o) { EXPECT_FALSE(o.tray); }},
      {"card false turns the corner card off",
       R"({"card": false})",
       {},
       nullptr,
       [](const Options& o) { EXPECT_FALSE(o.card); }},
      {"no card key leaves it on", R"({})", {}, nullptr, [](const Options& o) { EXPECT_TRUE(o.card); }},
      {"write_blank present replaces the default either way",
       R"({"write_blank": true})",
       {},
       nullptr,
       [](const Options& o) { EXPECT_TRUE(o.write_blank); }},
      {"durations are parsed, not range-checked",
       R"({"expiry": "5s", "chip_timeout": "1m30s", "mode_idle": "90s"})",
       {},
       nullptr,
       [](const Options& o) {
         EXPECT_EQ(o.expiry, 5s);
         EXPECT_EQ(o.chipTimeout, 90s);
         EXPECT_EQ(o.mode_idle, 90s);
       }},
      {"every key to its flag",
       R"({"api_key": "k", "station_id": "S", "queue_file": "q", "nfc_sim": true, "nfc_sim_serial": "n",
          "nfc_reader": "r", "claim_path": "/c", "ledger_file": "l", "release": true, "batch_void": true,
          "quiet": true, "log_file": "f"})",
       {},
       nullptr,
       [](const Options& o) {
         EXPECT_EQ(o.apiKey, "k");
         EXPECT_EQ(o.station, "S");
         EXPECT_EQ(o.queueFile, "q");
         EXPECT_TRUE(o.nfc_sim);
         EXPECT_EQ(o.nfc_sim_serial, "n");
         EXPECT_EQ(o.nfc_reader, "r");
         EXPECT_EQ(o.claimPath, "/c");
         EXPECT_EQ(o.ledgerFile, "l");
         EXPECT_TRUE(o.release);
         EXPECT_TRUE(o.batch_void);
         EXPECT_TRUE(o.quiet);
         EXPECT_EQ(o.log_file, "f");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (c.before) c.before(o);
    auto bad = mergeFileConfig(decode(c.file), c.given, o);
    // The merge returns the setting it refused, so an empty result is the success.
    EXPECT_FALSE(bad) << (bad ? bad->err.message() : "");
    c.check(o);
  }
}

// An endpoint the HTTP client cannot send to, and a key with a control
// character (which would add a header to every request), stop the start;
// the key is never part of the complaint. Named on the command line, the
// file's values are not used and not looked at.
TEST(MergeFileConfig, ValuesNoRequestCouldCarry) {
  const std::string key = "KEYMARK-40b1";
  struct Case {
    std::string name;
    std::string file;
    std::set<std::string> given;
    std::string key;  // "" when the file is taken
    // Empty for a bad api_key, because the result must not carry the secret; for an endpoint it is
    // the text as the file had it.
    std::string value;
    std::string complaint;
  };
  const Case cases[] = {
      {"a space in the endpoint",
       R"({"endpoint": "https://good.example/x y"})",
       {},
       "endpoint",
       "https://good.example/x y",
       "a space has no place in an address; write it as %20"},
      {"an endpoint without a scheme",
       R"({"endpoint": "good.example"})",
       {},
       "endpoint",
       "good.example",
       "it does not start with https://"},
      {"a query on the endpoint",
       R"({"endpoint": "https://good.example/?k=1"})",
       {},
       "endpoint",
       "https://good.example/?k=1",
       "it has a ? or # part, and the station's own paths go after the address"},
      {"a line break in the key",
       R"({"api_key": ")" + key + R"(\r\nX-Injected: 1"})",
       {},
       "api_key",
       "",
       "the key has a line break or another control character in it, which no key has"},
      {"a NUL in the key",
       R"({"api_key": ")" + key + R"(\u0000"})",
       {},
       "api_key",
       "",
       "the key has a line break or another control character in it, which no key has"},
      {"a C1 control in the key",
       R"({"api_key": ")" + key + R"(\u0085"})",
       {},
       "api_key",
       "",
       "the key has a line break or another control character in it, which no key has"},
      {"the endpoint named on the command line",
       R"({"endpoint": "https://good.example/x y"})",
       {"endpoint"},
       "",
       "",
       ""},
      {"the production endpoint named on the command line",
       R"({"endpoint": "https://good.example/x y"})",
       {"endpoint-prod"},
       "",
       "",
       ""},
      {"the key named on the command line", R"({"api_key": "a\nb"})", {"api-key"}, "", "", ""},
      {"a good endpoint and key",
       R"({"endpoint": "https://good.example/base", "api_key": ")" + key + R"("})",
       {},
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // Keeps the option in step with the given set: naming endpoint-prod holds back the file's
    // endpoint just as naming endpoint does.
    o.endpoint_prod = c.given.contains("endpoint-prod");
    auto bad = mergeFileConfig(decode(c.file), c.given, o);
    if (c.key.empty()) {
      EXPECT_FALSE(bad) << bad->err.message();
      continue;
    }
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->key, c.key);
    EXPECT_EQ(bad->value, c.value);
    EXPECT_EQ(bad->err.message(), c.complaint);
    // The flag tells whoever shows the complaint that the value was withheld, not empty in the
    // file.
    EXPECT_EQ(bad->secret, c.key == "api_key");
    EXPECT_EQ(bad->err.message().find(key), std::string::npos);
  }
}

TEST(MergeFileConfig, FirstBadDurationInMergeOrder) {
  struct Case {
    std::string file;
    std::string key, value, example;
  };
  // The rows list the keys in the reverse of the merge order, so the result shows that the merge
  // decides which one is reported: expiry, then chip_timeout, then mode_idle. Each bad duration
  // brings an example of its own that suits that setting.
  const Case cases[] = {
      {R"({"mode_idle": "x", "chip_timeout": "y", "expiry": "z"})", "expiry", "z", "30s"},
      {R"({"mode_idle": "x", "chip_timeout": "y"})", "chip_timeout", "y", "60s"},
      {R"({"mode_idle": "5 minutes"})", "mode_idle", "5 minutes", "5m"},
  };
  for (const auto& c : cases) {
    Options o;
    auto bad = mergeFileConfig(decode(c.file), {}, o);
    ASSERT_TRUE(bad) << c.file;
    EXPECT_EQ(bad->key, c.key);
    EXPECT_EQ(bad->value, c.value);
    EXPECT_EQ(bad->example, c.example);
    // The cause stays recognisable as the duration parser's own error kind, beside the key and
    // value added by the merge.
    EXPECT_TRUE(bad->err.Is(base::ErrInvalidDuration));
  }
}

}  // namespace
}  // namespace agent
