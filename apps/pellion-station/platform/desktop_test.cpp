/*
 * Table tests for the two text helpers behind the desktop windows. One compares reflowed message
 * text with the expected text; the other feeds chromeCandidates a lookup over an in-memory map, so
 * the result doesn't depend on this machine's environment.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <map>

namespace agent {
namespace {

// A single newline inside a paragraph becomes a space, so "vials\nwere" turns into "vials were",
// while a blank line stays. The break after a line ending in a colon is kept, as are those before
// indented items and at the very start or end of the text.
TEST(ReflowForWindow, ParagraphsFlowAndListsPathsAndErrorsKeepTheirLines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Save it and start Corvane Station again. Nothing was changed, and no vials\nwere linked.",
       "Save it and start Corvane Station again. Nothing was changed, and no vials were linked."},
      {"First paragraph\nflows.\n\nSecond one\ntoo.", "First paragraph flows.\n\nSecond one too."},
      {"The exact complaint is:\ninvalid character 'x'\n\nOpen it in Notepad and look for one of these:\n  a "
       "missing comma\n  an extra comma\n\nSave it.",
       "The exact complaint is:\ninvalid character 'x'\n\nOpen it in Notepad and look for one of these:\n  a "
       "missing comma\n  an extra comma\n\nSave it."},
      {"The full log is here:\nC:\\Corvane\\pellion-station.log",
       "The full log is here:\nC:\\Corvane\\pellion-station.log"},
      {"\nleading and trailing\n", "\nleading and trailing\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reflowForWindow(c.in), c.want) << c.in;
}

TEST(ChromeCandidates, FromTheEnvironmentInOrderWithoutRepeats) {
  using Env = std::map<std::string, std::string>;
  // Joined with exactly one backslash: "D:\L\" already ends in one, so its candidate is
  // "D:\L\Google\..." without a doubled separator.
  const std::string tail = "Google\\Chrome\\Application\\chrome.exe";
  struct Case {
    std::string name;
    Env env;
    std::vector<std::string> want;
  } cases[] = {
      {"all three",
       {{"ProgramFiles", "C:\\Program Files"},
        {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
        {"LocalAppData", "C:\\Users\\ann\\AppData\\Local"}},
       {"C:\\Program Files\\" + tail, "C:\\Program Files (x86)\\" + tail, "C:\\Users\\ann\\AppData\\Local\\" + tail}},
      {"only local app data",
       {{"LocalAppData", "C:\\Users\\ann\\AppData\\Local"}},
       {"C:\\Users\\ann\\AppData\\Local\\" + tail}},
      {"same value twice",
       {{"ProgramFiles", "C:\\Program Files"}, {"ProgramFiles(x86)", "C:\\Program Files"}},
       {"C:\\Program Files\\" + tail}},
      {"empty values count as unset", {{"ProgramFiles", ""}, {"LocalAppData", "D:\\L\\"}}, {"D:\\L\\" + tail}},
      {"nothing set", {}, {}},
  };
  for (const auto& c : cases) {
    // The map sorts LocalAppData before ProgramFiles, so the expected order can only come from the
    // order in which chromeCandidates asks.
    auto got = chromeCandidates([&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace agent
