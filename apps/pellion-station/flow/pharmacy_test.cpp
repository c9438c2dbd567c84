// The pharmacy name: its cleaning, the text edit of the settings file (whole
// file bytes compared), and Configure on the station flow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/file.h"
#include "flow/flow_rig_test_util.h"
#include "flow/stationflow.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Checks three layers of one feature: cleanPharmacyName accepts or refuses what was typed,
// writePharmacyName edits the settings file, and Configure on the station flow runs both and
// reports to screen and log. The tests are mostly tables of cases looped over under SCOPED_TRACE,
// with an empty error marking a case that must succeed. File tests work on a temporary Folder
// holding one settings file, and compare its bytes whole, so a change outside the edited member
// fails them. The error texts are pinned here word for word.
const std::string kTooLong = "That name is too long. Keep it to 60 characters or fewer.";
const std::string kControl =
    "That name has characters the settings file cannot hold. Letters, numbers and spaces only.";
const std::string kMissed = "the edit did not land where it was meant to";
// Ends in a colon and a space because the JSON decoder's own complaint follows it; the table of
// file cases therefore compares only how a message starts.
const std::string kInvalidJSON = "the edit would not have left valid JSON: ";
const std::string kNotJSON = "the settings file does not look like JSON";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Folder {
  fs::path path;
  explicit Folder(const std::string& name) {
    // The process id keeps test processes running at once apart. Within one process the same name
    // gives the same path, so two Folders of one name must not be alive together: each would wipe
    // the other's files.
    path = fs::temp_directory_path() / fmt::format("pellion-pharmacy-{}-{}", name, ::getpid());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  std::string File() const { return (path / "pellion-agent.json").string(); }
  // The stream is a temporary, so it is flushed and closed when the statement ends, before the
  // code under test opens the file. Binary mode keeps \r\n and \n as given.
  void Put(const std::string& content) const { std::ofstream(File(), std::ios::binary) << content; }
  // A missing file reads as "", just like an empty one, so a test that cares about the difference
  // has to ask fs::exists or Names().
  std::string Get() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Directory order is unspecified; that does no harm while callers expect one name or none.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(PharmacyName, Cleaning) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that a NUL can sit inside: "Main\0Street" is
    // passed with its length, 4 + 1 + 6 = 11.
    std::string in;
    std::string out;    // when accepted
    std::string error;  // "" when accepted
  };
  // The rows fix the order of the steps: trim, count, then look for control characters. Sixty
  // letters and a space pass because the space goes first; 60 letters, \x01 and b make 62
  // characters and are reported as too long, not as a control character. The \x01 and the b are
  // separate literals because "\x01b" would be read as one hex escape.
  const Case cases[] = {
      {"trimmed at both ends", " \t Main Street Pharmacy \u00a0\u3000", "Main Street Pharmacy", ""},
      {"60 accented characters", repeat("\u00e9", 60), repeat("\u00e9", 60), ""},
      {"61 characters", repeat("\u00e9", 61), "", kTooLong},
      {"61 with the last one a space", repeat("a", 60) + " ", repeat("a", 60), ""},
      {"61 counted before the control check", repeat("a", 60) + "\x01" + "b", "", kTooLong},
      {"a tab in the middle", "Main\tStreet", "", kControl},
      {"a line feed", "Main\nStreet", "", kControl},
      {"a carriage return", "Main\rStreet", "", kControl},
      {"a NUL", std::string("Main\0Street", 11), "", kControl},
      {"DEL", "Main\x7FStreet", "", kControl},
      {"a C1 control", "Main\u0085Street", "", kControl},
      {"bytes that are not UTF-8", "Main \xff Street", "", kControl},
      {"quotes and backslashes", R"(Bob's "Best" \ Rx)", R"(Bob's "Best" \ Rx)", ""},
      {"empty clears the name", "", "", ""},
      {"only spaces", "   ", "", ""},
      {"letters of other scripts", "\u85ac\u5c40 \U0001F48A", "\u85ac\u5c40 \U0001F48A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cleanPharmacyName(c.in);
    // The error picks the branch, not the output, since an accepted name may itself be empty.
    if (c.error.empty()) {
      // ASSERT, because the next line dereferences the result; a failure here ends the whole test,
      // later cases included.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(PharmacyName, WritingTheSettingsFile) {
  struct Case {
    const char* name;
    std::string before;
    std::string pharmacy;
    std::string after;  // "" when the file must stay as it was
    std::string error;  // the error's start; "" when it lands
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"an existing key with a space before its colon",
       "{\n    \"endpoint\": \"http://x\",\n    \"pharmacy_name\" :  \"Old \\\"One\\\"\",\n\t\"api_key\": \"k\"\n}\n",
       "Main St", "{\n    \"endpoint\": \"http://x\",\n    \"pharmacy_name\": \"Main St\",\n\t\"api_key\": \"k\"\n}\n",
       ""},
      {"odd spacing around the member", "  \r\n\t{ \"pharmacy_name\"\n:\r\n\"old\" , \"x\":[1,2]}", "New",
       "  \r\n\t{ \"pharmacy_name\": \"New\" , \"x\":[1,2]}", ""},
      {"no key: the first member, on its own line", "{\"api_key\": \"k\",\n  \"sim\": true\n}\n", "Main St",
       "{\n  \"pharmacy_name\": \"Main St\",\"api_key\": \"k\",\n  \"sim\": true\n}\n", ""},
      {"an empty object", "{}", "Main St", "{\n  \"pharmacy_name\": \"Main St\"}", ""},
      {"an empty object with space inside", "{ \n}\n", "Main St", "{\n  \"pharmacy_name\": \"Main St\" \n}\n", ""},
      {"a byte-order mark, no key", bom + "{\"a\": 1}", "X", bom + "{\n  \"pharmacy_name\": \"X\",\"a\": 1}", ""},
      {"a byte-order mark and the key", bom + "{\"pharmacy_name\":\"Old\"}", "X", bom + "{\"pharmacy_name\": \"X\"}",
       ""},
      {"quotes and a backslash", "{\"pharmacy_name\": \"\"}", R"(Bob's "Best" \ Rx)",
       R"({"pharmacy_name": "Bob's \"Best\" \\ Rx"})", ""},
      {"characters that do not print are escaped", "{}", "A\u200bB \U000F0001 \U0001F48A \u00e9",
       "{\n  \"pharmacy_name\": \"A\\u200bB \\udb80\\udc01 \U0001F48A \u00e9\"}", ""},
      {"an empty name clears it", "{\"pharmacy_name\": \"Old\"}", "", "{\"pharmacy_name\": \"\"}", ""},
      {"a nested object after the top-level key", "{\"pharmacy_name\": \"Outer\", \"p\": {\"pharmacy_name\": \"In\"}}",
       "New", "{\"pharmacy_name\": \"New\", \"p\": {\"pharmacy_name\": \"In\"}}", ""},
      {"a nested object before the top-level key", "{\"p\": {\"pharmacy_name\": \"In\"}, \"pharmacy_name\": \"Outer\"}",
       "New", "", kMissed},
      {"only a nested object holds the key", "{\"p\": {\"pharmacy_name\": \"In\"}}", "New", "", kMissed},
      {"only a nested object holds the key, name cleared", "{\"p\": {\"pharmacy_name\": \"In\"}}", "", "", kMissed},
      {"another spelling of the key", "{\"Pharmacy_Name\": \"Old\"}", "New", "", kMissed},
      {"a key whose value is not text", "{\"pharmacy_name\": null}", "New", "", kMissed},
      {"the key twice", "{\"pharmacy_name\": \"A\", \"pharmacy_name\": \"B\"}", "New", "", kMissed},
      {"the key only inside another value's text", "{\"note\": \"\\\"pharmacy_name\\\": \\\"x\\\"\"}", "New",
       "{\n  \"pharmacy_name\": \"New\",\"note\": \"\\\"pharmacy_name\\\": \\\"x\\\"\"}", ""},
      {"a trailing comma already there", "{\"a\": 1,}", "New", "", kInvalidJSON},
      {"an array", "[1, 2]", "New", "", kNotJSON},
      {"not JSON at all", "pharmacy_name = Old\n", "New", "", kNotJSON},
      {"an empty file", "", "New", "", kNotJSON},
      {"only a byte-order mark", bom, "New", "", kNotJSON},
      {"nesting past the limit", "{\"pad\": " + std::string(33, '[') + std::string(33, ']') + "}", "New", "",
       "line 1, column 40: groups and lists are nested more than 32 deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a leftover found by the Names() check below belongs to this
    // case.
    Folder dir("write");
    dir.Put(c.before);
    auto st = writePharmacyName(dir.File(), c.pharmacy);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(dir.Get(), c.after);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      // A refused edit must leave the old bytes exactly as they were, even when the fault is found
      // only after the new text was built.
      EXPECT_EQ(dir.Get(), c.before);
    }
    // Nothing but the settings file is left in the folder.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"pellion-agent.json"});
  }
}

#ifndef _WIN32
// The settings file holds the station's key: a rename of the pharmacy leaves
// it readable by its owner alone, whatever it allowed before.
TEST(PharmacyName, TheRewrittenFileIsTheOwnersAlone) {
  // Starts from modes 0644 and 0666; both must end as 0600.
  for (fs::perms before :
       {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
            fs::perms::others_read | fs::perms::others_write}) {
    Folder dir("mode");
    dir.Put("{\"api_key\": \"k\", \"pharmacy_name\": \"Old\"}");
    // Set after Put, and replacing the mode outright, so the umask the file was created under has
    // no effect.
    fs::permissions(dir.File(), before);
    ASSERT_TRUE(writePharmacyName(dir.File(), "Main St"));
    EXPECT_EQ(fs::status(dir.File()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(dir.Get(), "{\"api_key\": \"k\", \"pharmacy_name\": \"Main St\"}");
  }
}
#endif

TEST(PharmacyName, TheDecodersComplaintIsCarried) {
  Folder dir("complaint");
  dir.Put("{\"a\": 1,}");
  auto st = writePharmacyName(dir.File(), "New");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), kInvalidJSON +
                                      "parse error at line 2, column 33: syntax error while parsing object key - "
                                      "unexpected '}'; expected string literal");
}

// The complaint is logged: a torn line must not bring the key into it.
TEST(PharmacyName, TheComplaintNeverQuotesTheFile) {
  Folder dir("torn");
  // The key's closing quote is missing and a raw line feed falls inside the string. The file still
  // opens with a brace, so it gets as far as the decoder, whose message is the one that could
  // quote the text.
  dir.Put("{\"api_key\": \"KEYMARK-0b7d\n}");
  auto st = writePharmacyName(dir.File(), "New");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(kInvalidJSON)) << st.error().message();
  EXPECT_EQ(st.error().message().find("KEYMARK"), std::string::npos) << st.error().message();
}

TEST(PharmacyName, AMissingFileIsAReadError) {
  // Nothing is Put, so the folder exists but is empty, and the failed call must not create a file
  // in it.
  Folder dir("missing");
  auto st = writePharmacyName(dir.File(), "New");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrNotExist));
  EXPECT_TRUE(dir.Names().empty());
}

TEST(PharmacyName, ConfigureOnTheStationFlow) {
  struct Case {
    const char* name;
    bool with_file;
    std::string before;
    std::string asked;
    std::string after;  // "" when unchanged
    std::string error;
    std::string log;
  };
  Folder dir("configure");
  // Needed before the table, because the expected log line contains the full path.
  const std::string path = dir.File();
  const Case cases[] = {
      {"written and shown", true, "{\n  \"api_key\": \"k\"\n}\n", "  Main Street Pharmacy ",
       "{\n  \"pharmacy_name\": \"Main Street Pharmacy\",\n  \"api_key\": \"k\"\n}\n", "",
       "[settings] pharmacy_name set to \"Main Street Pharmacy\" in " + path},
      {"a name refused by the cleaning", true, "{}", repeat("x", 61), "", kTooLong, ""},
      {"no settings file", false, "", "Main St", "",
       "This station has no settings file to write to, so the name has to be set where it was started from.", ""},
      {"a file that cannot take it", true, "not json", "Main St", "",
       "The name could not be saved to pellion-agent.json. Edit that file in Notepad instead. (the settings file "
       "does not look like JSON)",
       "[settings] pharmacy_name not saved: the settings file does not look like JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is shared by all the cases, so the previous one's file has to go; otherwise the
    // case without a file would find one. Removing a file that is not there is no error.
    fs::remove(path);
    if (c.with_file) dir.Put(c.before);
    testing::Rig rig;
    // Without this call the flow has no file to write to, which is what the "no settings file"
    // case relies on.
    if (c.with_file) rig.flow->useSettingsFile(path);
    auto st = rig.flow->Configure({c.asked});
    auto statuses = rig.screen.records.Of<station::Status>();
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(dir.Get(), c.after);
      ASSERT_FALSE(statuses.empty());
      // The name is fixed here rather than taken from the case, so another succeeding case must
      // use the same one. It is the trimmed form of what was asked.
      EXPECT_EQ(statuses.back().pharmacy, "Main Street Pharmacy");
      auto settings = rig.screen.records.Of<station::Settings>();
      ASSERT_FALSE(settings.empty());
      EXPECT_EQ(settings.back().pharmacy, "Main Street Pharmacy");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // After a refusal the screen may have had no status at all, but if it had, the last one must
      // not show the name.
      EXPECT_TRUE(statuses.empty() || statuses.back().pharmacy.empty());
      if (c.with_file) {
        EXPECT_EQ(dir.Get(), c.before);
      } else {
        EXPECT_FALSE(fs::exists(path));
      }
    }
    if (!c.log.empty()) {
      // Exactly one line: logging the same outcome twice fails too.
      EXPECT_EQ(rig.log.With(c.log).size(), 1u) << ::testing::PrintToString(rig.log.Lines());
    }
    // Leaves out just the case that expects a "not saved" line. A name refused by the cleaning, or
    // a station with no file, must not be logged as a failed save.
    if (c.error.empty() || c.log.empty()) {
      EXPECT_TRUE(rig.log.With("not saved").empty());
    }
  }
}

}  // namespace
}  // namespace agent
