// The drawings read back by an independent decoder: rsvg-convert renders each
// SVG to PNG and zbarimg reads the barcode in it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "code128/code128.h"

namespace code128 {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {out, ::pclose(p)};
}

class Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("code128-decode-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The text zbar reads from the drawing, without its line break.
  std::string decode(const std::string& svg, const std::string& name) {
    fs::path in = dir_ / (name + ".svg"), png = dir_ / (name + ".png");
    std::ofstream(in) << svg;
    auto [converted, rc] = run(fmt::format("rsvg-convert '{}' -o '{}' 2>&1", in.string(), png.string()));
    EXPECT_EQ(rc, 0) << converted;
    auto [text, zrc] = run(fmt::format("zbarimg -q --raw '{}' 2>/dev/null", png.string()));
    EXPECT_EQ(zrc, 0) << "zbar found no barcode in " << name;
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  fs::path dir_;
};

TEST_F(Decode, EveryCodeSetMixReadsBack) {
  const std::string texts[] = {
      "TRMUSB130.", "VSUFCR.",     "PAP124.",
      "DEFALT.",  // the scanner commands
      "123456",     "1234",        "12345",
      "1234567",    "AB123456",    "AB12345",
      "1234A",      "X12345678Y9", "Hello, World! ~{}|",
  };
  int n = 0;
  for (const auto& text : texts) {
    for (bool fnc3 : {true, false}) {
      auto svg = SVG(text, fnc3, 2, 70, 12, text);
      ASSERT_TRUE(svg) << text;
      EXPECT_EQ(decode(*svg, fmt::format("b{}", n++)), text) << "fnc3=" << fnc3;
    }
  }
}

}  // namespace
}  // namespace code128
