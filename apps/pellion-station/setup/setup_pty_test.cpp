// The wizard on the process's real standard input, with pseudo-terminals as
// the serial ports: they appear and disappear while it runs, as a scanner
// does when it is plugged in and out.
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "scanner/stdin_redirect_test.h"
#include "scanner/stdin_source.h"
#include "setup/setup.h"
#include "setup/setup_test_util.h"

namespace agent {
namespace {

using namespace agent::testing;
using Json = nlohmann::json;

// One pseudo-terminal; its /dev/pts name exists while it is open.
class Pty {
 public:
  Pty() {
    char name[256] = {};
    EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
  }
  ~Pty() { Unplug(); }
  void Unplug() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
  }
  const std::string& Name() const { return name_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string name_;
};

// The ports the test plugs in: the lister shows those whose device exists
// now, so a closed pseudo-terminal drops out of the list by itself.
class Ports {
 public:
  Pty& Plug() {
    std::lock_guard lock(mu_);
    ptys_.push_back(std::make_unique<Pty>());
    return *ptys_.back();
  }
  // Several at once: no listing sees some of them without the others.
  std::vector<std::string> PlugAtOnce(int n) {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      ptys_.push_back(std::make_unique<Pty>());
      names.push_back(ptys_.back()->Name());
    }
    return names;
  }
  // A new one in place of old at once. The new one is opened first, so it
  // cannot come up under old's name (which would count as no new port).
  std::string Replace(Pty& old) {
    std::lock_guard lock(mu_);
    ptys_.push_back(std::make_unique<Pty>());
    old.Unplug();
    return ptys_.back()->Name();
  }
  PortLister Lister() {
    return [this]() -> base::Expected<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      std::vector<std::string> out;
      for (const auto& p : ptys_) {
        if (fs::exists(p->Name())) out.push_back(p->Name());
      }
      return out;
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Pty>> ptys_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kPortPrompt = "(q to give up): ";

// The wizard running on standard input (a pipe the test writes answers into).
class Wizard {
 public:
  Wizard(Ports& ports, std::vector<std::string> args = {}) : t_(dir_, ports.Lister()) {
    t_.env.in = scanner::OpenStdin();
    args.insert(args.begin(), {"--sheet-path", dir_ / "sheet.html"});
    status_ = std::async(std::launch::async, [this, args] { return runSetup(args, t_.env); });
  }
  ~Wizard() {
    stdin_.CloseWriteEnd();
    if (status_.valid()) status_.wait();
  }
  void Answer(std::string_view line) { stdin_.Write(std::string(line) + "\n"); }
  void CloseInput() { stdin_.CloseWriteEnd(); }
  bool WaitFor(std::string_view text, int count = 1) { return t_.console.WaitFor(text, count); }
  int Status() {
    EXPECT_EQ(status_.wait_for(std::chrono::seconds(60)), std::future_status::ready) << Out();
    return status_.get();
  }
  std::string Out() { return t_.console.Out(); }
  const std::string& ConfigFile() { return t_.config_file; }

  // Through the sheet and driver steps to the port prompt.
  void ToPortPrompt() {
    ASSERT_TRUE(WaitFor("Press Enter once you have scanned both. "));
    Answer("");
    ASSERT_TRUE(WaitFor("plugged back in. "));
    Answer("");
    ASSERT_TRUE(WaitFor(kPortPrompt)) << Out();
  }

 private:
  scanner::testing::StdinPipe stdin_;
  TempDir dir_;
  TestEnv t_;
  std::future<int> status_;
};

TEST(WizardOnPtys, PickByNumberWritesThePortIntoTheSettings) {
  Ports ports;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(ports.Plug().Name());
  std::sort(names.begin(), names.end());
  Wizard w(ports);
  const std::string before = R"({"api_key": "k-123", "endpoint": "https://cloud.test", "sim": true, "baud": 9600})";
  std::ofstream(w.ConfigFile()) << before;
  ::chmod(w.ConfigFile().c_str(), 0644);
  w.ToPortPrompt();
  EXPECT_NE(w.Out().find("    2) " + names[1] + "   (was already here when setup started)\n"), std::string::npos);
  w.Answer("2");
  ASSERT_TRUE(w.WaitFor("[Y/n]: "));
  w.Answer("n");
  EXPECT_EQ(w.Status(), 0);
  EXPECT_NE(w.Out().find("  Using " + names[1] + "\n"), std::string::npos);
  Json want = Json::parse(before);
  want["port"] = names[1];
  want["sim"] = false;
  want["write_blank"] = true;
  EXPECT_EQ(Json::parse(readFile(w.ConfigFile())), want);
  struct stat st {};
  ASSERT_EQ(::stat(w.ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the settings hold the API key";
}

TEST(WizardOnPtys, PickByNameInAnotherLetterCase) {
  Ports ports;
  std::string name = ports.Plug().Name();
  Wizard w(ports);
  w.ToPortPrompt();
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  w.Answer(upper);
  ASSERT_TRUE(w.WaitFor("[Y/n]: "));
  w.CloseInput();
  EXPECT_EQ(w.Status(), 0);
  EXPECT_NE(w.Out().find("  Using " + name + "\n"), std::string::npos) << w.Out();
  EXPECT_EQ(Json::parse(readFile(w.ConfigFile()))["port"], name);
}

TEST(WizardOnPtys, WatchPicksTheOneNewPortWhileAnOldOneGoesAway) {
  Ports ports;
  Pty& old = ports.Plug();
  Pty& kept = ports.Plug();
  Wizard w(ports, {"--wait=2m"});
  w.ToPortPrompt();
  w.Answer("");
  ASSERT_TRUE(w.WaitFor("  Watching for a new port for up to 2m0s. Unplug the scanner and plug it back in.\n"));
  std::string fresh = ports.Replace(old);
  ASSERT_TRUE(w.WaitFor("[Y/n]: ")) << w.Out();
  w.Answer("no");
  EXPECT_EQ(w.Status(), 0);
  EXPECT_NE(w.Out().find("  Using " + fresh + "\n"), std::string::npos) << w.Out();
  EXPECT_NE(fresh, kept.Name());
  EXPECT_EQ(Json::parse(readFile(w.ConfigFile()))["port"], fresh);
}

TEST(WizardOnPtys, TwoNewPortsThenEndOfInput) {
  Ports ports;
  Wizard w(ports, {"--wait=2m"});
  w.ToPortPrompt();
  EXPECT_NE(w.Out().find("  This PC has no serial ports yet, so the scanner is not on one.\n"), std::string::npos);
  w.Answer("");
  ASSERT_TRUE(w.WaitFor("  Watching for a new port"));
  std::vector<std::string> two = ports.PlugAtOnce(2);
  std::sort(two.begin(), two.end());
  const std::string both = "  more than one new port appeared (" + two[0] + ", " + two[1] +
                           ") \u2014 unplug everything except the scanner and run setup again\n";
  // The hints follow the refusal in writes of their own: wait for all of it.
  EXPECT_TRUE(w.WaitFor(both + "\n  Things worth checking:\n    - the scanner beeped when you scanned barcode 1\n"
                               "    - the Honeywell USB serial driver really did install\n"
                               "    - Device Manager shows the scanner under Ports (COM & LPT)\n\n"))
      << w.Out();
  w.CloseInput();
  EXPECT_EQ(w.Status(), 1);
  EXPECT_NE(w.Out().find("  setup stopped before a port was chosen\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(w.ConfigFile()));
}

TEST(WizardOnPtys, NoNewPortWithinTheWait) {
  Ports ports;
  ports.Plug();
  Wizard w(ports, {"--wait=1s"});
  w.ToPortPrompt();
  w.Answer("");
  ASSERT_TRUE(w.WaitFor("  no new COM port appeared within 1s\n\n  Things worth checking:\n"));
  ASSERT_TRUE(w.WaitFor(kPortPrompt, 2)) << "asks again";
  w.Answer("q");
  EXPECT_EQ(w.Status(), 1);
  EXPECT_FALSE(fs::exists(w.ConfigFile()));
}

// Step 6 with the real logon start (an autostart entry under a temporary
// XDG_CONFIG_HOME): the outcome is said in the wizard's report, and no log
// line (on standard error, with no log file open) comes before it.
TEST(WizardLogonStep, SaysTheOutcomeWithoutALogLine) {
  scanner::testing::StdinPipe stdin;
  TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  std::string said;
  {
    std::string logged;
    base::SetLogOutput([&logged](std::string_view line) { logged += std::string(line) + "\n"; });
    SetupEnv env = defaultSetupEnv();
    env.install_autostart([&said](std::string_view text) { said += text; });
    base::SetLogOutput(nullptr);
    EXPECT_EQ(logged, "");
  }
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_TRUE(said.starts_with("\nCorvane Station will now start by itself whenever this PC is logged into.\n"))
      << said;
  EXPECT_TRUE(fs::exists(dir.path() / "autostart" / "corvane-station.desktop"));
}

}  // namespace
}  // namespace agent
