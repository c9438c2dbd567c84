#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <map>

namespace agent {
namespace {

TEST(ChromeCandidates, FromTheEnvironmentInOrderWithoutRepeats) {
  using Env = std::map<std::string, std::string>;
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
