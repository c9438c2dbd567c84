/*
 * Tests the logon start from the wizard's answer down to the process calls and files that an
 * install or a removal leaves. The scheduled-task tests put a RecordingRunner under
 * SchtasksLogonStart, so argument vectors and wording are checked without starting a process. The
 * XDG tests write real entries into temporary folders, and some read the command back through
 * readExec, which undoes the escaping step by step. The tests inside the platform switch go
 * further and use the system's own tools or environment.
 */
#include "enroll/autostart.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "base/file.h"
#include "enroll/logonstart.h"
#include "tests/station_test_util.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// The process-runner seam: records every argument vector and plays back
// scripted answers, or passes the call on to a real runner and records what
// it answered.
class RecordingRunner final : public ProcessRunner {
 public:
  // One Run as it was made, together with the answer handed back, so that a test can compare the
  // reported text with what the runner really said.
  struct Call {
    std::string program;
    std::vector<std::string> args;
    base::Expected<CapturedRun> answer;
  };
  // With an inner runner each call goes through to it and the script is not looked at.
  explicit RecordingRunner(std::shared_ptr<ProcessRunner> inner = nullptr) : inner_(std::move(inner)) {}
  // Replaces what is left of an earlier script. The recorded calls stay, so a test that counts
  // them afresh has to clear them itself.
  void Script(std::deque<base::Expected<CapturedRun>> answers) { script_ = std::move(answers); }

  base::Expected<CapturedRun> Run(const std::string& program, const std::vector<std::string>& args) override {
    // The answer when there is no inner runner and the script is used up: exit code 0 with no
    // output, so an unscripted call looks like a success.
    base::Expected<CapturedRun> answer = CapturedRun{0, ""};
    if (inner_) {
      answer = inner_->Run(program, args);
    } else if (!script_.empty()) {
      // Copied out first, since pop_front destroys the element.
      answer = script_.front();
      script_.pop_front();
    }
    calls.push_back({program, args, answer});
    return answer;
  }
  std::vector<Call> calls;

 private:
  std::shared_ptr<ProcessRunner> inner_;
  std::deque<base::Expected<CapturedRun>> script_;
};

constexpr std::string_view kSchtasks = "C:\\Windows\\System32\\schtasks.exe";
// What the first call of an install, of a removal and of a legacy drop has to look like, as each
// starts with RemoveLegacy.
const std::vector<std::string> kDeleteLegacy{"/delete", "/tn", "Pellion Station", "/f"};

TEST(WantsAutostart, YesIsTheDefault) {
  for (std::string_view yes : {"", "  ", "y", "Y", " yes\n", "YES", "Yes"}) EXPECT_TRUE(wantsAutostart(yes)) << yes;
  // Only blanks around the answer are trimmed and the whole word is compared, so "yep" and "y e s"
  // are both a no.
  for (std::string_view no : {"n", "no", "yep", "sure", "y e s", "0"}) EXPECT_FALSE(wantsAutostart(no)) << no;
}

TEST(LogonProgram, PrefersTheStationProgramBesideTheRunningOne) {
  TempDir dir("logon-program");
  std::string other = dir / "pellion-agent.exe", station = dir / "pellion-station.exe";
  // Neither file exists yet. The running path is never looked up on disk, only the preferred one
  // beside it, so the missing pellion-agent.exe does not matter.
  EXPECT_EQ(*chooseLogonProgram(other, "pellion-station.exe"), other) << "nothing beside it";
  ASSERT_TRUE(base::WriteFileAtomic(station, "program"));
  EXPECT_EQ(*chooseLogonProgram(other, "pellion-station.exe"), station);
  EXPECT_EQ(*chooseLogonProgram(station, "pellion-station.exe"), station);
  // The same file written in other letters is the running program itself.
  std::string shouted = dir / "PELLION-STATION.EXE";
  // The preferred file does exist here, but samePath ignores case and finds it to be the running
  // program, whose spelling is then kept.
  EXPECT_EQ(*chooseLogonProgram(shouted, "pellion-station.exe"), shouted);
}

// A station program in an awkwardly named folder, with the scheduled-task logon start over a
// scripted runner. runner_ has to be declared before logon_, because members are built in that
// order and logon_ is handed the runner.
class SchtasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder whose name a shell line would break.
    fs::create_directories(testing::u8path(dir_ / "Corvane & Co's (Station) 100%"));
    program_ = (dir_.path() / "Corvane & Co's (Station) 100%" / "pellion-station.exe").string();
    ASSERT_TRUE(base::WriteFileAtomic(program_, "program"));
  }
  int autostart(bool install, base::Expected<std::string> running) {
    // Emptied before each run, so a test can compare the text of one run whole even after several.
    out_.str("");
    return runAutostart(install, logon_, running, out_);
  }

  TempDir dir_{"schtasks"};
  std::string program_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  SchtasksLogonStart logon_{runner_, std::string(kSchtasks)};
  std::ostringstream out_;
  LogCapture log_;
};

TEST_F(SchtasksTest, InstallCreatesTheTaskWithTheProgramQuotedWhole) {
  // The answers are used in call order: the first goes to the delete of the old task, the second
  // to the create. The failed delete must not stop the install.
  runner_->Script(
      {CapturedRun{1, "ERROR: The system cannot find the file specified.\r\n"},
       CapturedRun{0, "SUCCESS: The scheduled task \"Corvane Station\" has successfully been created.\r\n"}});
  // Another program in the same folder is the running one, so the task must name the station
  // program that SetUp put beside it.
  std::string running = (fs::path(program_).parent_path() / "pellion-agent.exe").string();
  EXPECT_EQ(autostart(true, running), 0);
  ASSERT_EQ(runner_->calls.size(), 2u);
  for (const auto& c : runner_->calls) EXPECT_EQ(c.program, kSchtasks);
  EXPECT_EQ(runner_->calls[0].args, kDeleteLegacy);
  // The program and its arguments travel as a single /tr value. The quotes inside it hold the path
  // together across its blanks, while "&", "'" and "%" go in unchanged.
  EXPECT_EQ(runner_->calls[1].args, (std::vector<std::string>{"/create", "/tn", "Corvane Station", "/tr",
                                                              "\"" + program_ + "\" --supervise --quiet", "/sc",
                                                              "onlogon", "/rl", "limited", "/f"}));
  std::string text = fmt::format(
      "Corvane Station will now start by itself whenever this PC is logged into.\n\nIt will run:\n    {}\n\nThe "
      "scheduled task is called \"Corvane Station\", and you can see it in Task Scheduler.\nTo stop it starting by "
      "itself:\n\n    pellion-agent.exe --remove-autostart",
      program_);
  EXPECT_EQ(out_.str(), "\n" + text + "\n\n");
  // The log gets the text up to its first line break, whereas the stream gets all of it.
  EXPECT_TRUE(log_.Has("autostart: Corvane Station will now start by itself whenever this PC is logged into.\n"));
}

TEST_F(SchtasksTest, FailuresAreReportedWithWhatWindowsSaid) {
  // The second answer has blanks in front and a line break behind; the message must show it
  // trimmed.
  runner_->Script({CapturedRun{1, ""}, CapturedRun{1, "  ERROR: Access is denied.\r\n"}});
  EXPECT_EQ(autostart(true, program_), 1);
  EXPECT_EQ(out_.str(),
            "\nCorvane could not set itself to start at logon.\n\nWindows said:\nERROR: Access is denied.\n\nThe usual "
            "cause is a policy on this PC that stops scheduled tasks being\ncreated. A shortcut to "
            "pellion-station.exe in the Startup folder does the\nsame job.\n\n");

  // This time the runner returns an error instead of an exit code, and the error's message has to
  // stand where the output would.
  runner_->Script({CapturedRun{1, ""}, base::Failf("start {}: The system cannot find the file specified.", kSchtasks)});
  EXPECT_EQ(autostart(true, program_), 1);
  EXPECT_NE(
      out_.str().find(fmt::format("Windows said:\nstart {}: The system cannot find the file specified.\n", kSchtasks)),
      std::string::npos)
      << out_.str();

  // Cleared so that the last check sees this run alone. The program file is settled before the
  // first call, so without one even the old task stays as it is.
  runner_->calls.clear();
  EXPECT_EQ(autostart(true, base::Failf("no module name")), 1);
  EXPECT_EQ(out_.str(),
            "\nCorvane could not work out where its own program file is, so nothing was changed (no module name).\n\n");
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(SchtasksTest, RemoveDeletesBothTasksAndSaysWhenThereWasNone) {
  // Again the first answer belongs to the old task and the second to the present one, whose result
  // sets the exit status.
  runner_->Script({CapturedRun{0, ""}, CapturedRun{0, "SUCCESS: The scheduled task \"Corvane Station\" was deleted."}});
  EXPECT_EQ(autostart(false, program_), 0);
  ASSERT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(runner_->calls[0].args, kDeleteLegacy);
  EXPECT_EQ(runner_->calls[1].args, (std::vector<std::string>{"/delete", "/tn", "Corvane Station", "/f"}));
  EXPECT_EQ(out_.str(),
            "\nCorvane Station will no longer start by itself when this PC is logged into.\n\nThe scheduled task "
            "\"Corvane Station\" has been removed. Nothing else changed: the software\nis still installed and still "
            "starts when somebody opens it.\n\n");

  // Both deletes fail. The first is normal and goes unmentioned; the second makes the status 1 and
  // its output is shown.
  runner_->Script({CapturedRun{1, ""}, CapturedRun{1, "ERROR: The system cannot find the file specified.\r\n"}});
  EXPECT_EQ(autostart(false, program_), 1);
  EXPECT_EQ(out_.str(),
            "\nCorvane could not remove the logon task, or there was none to remove.\n\nWindows said:\nERROR: The "
            "system cannot find the file specified.\n\nYou can also remove it by hand: open Task Scheduler and delete "
            "the task\ncalled \"Corvane Station\".\n\n");
}

TEST_F(SchtasksTest, TheLegacyTaskIsDroppedQuietlyUnlessItWasThere) {
  runner_->Script({CapturedRun{1, "ERROR: The system cannot find the file specified."}});
  dropLegacyAutostart(logon_);
  // A failed RemoveLegacy is taken as nothing to remove, so no line may be logged.
  EXPECT_EQ(log_.Text(), "");
  runner_->Script({CapturedRun{0, "SUCCESS"}});
  dropLegacyAutostart(logon_);
  EXPECT_TRUE(
      log_.Has("[autostart] removed the old \"Pellion Station\" logon task (it is called \"Corvane Station\" now)"));
  // One call for each of the two drops: the present task is not touched.
  EXPECT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(runner_->calls[1].args, kDeleteLegacy);
}

// Reads an Exec value back as a desktop session does: the string escapes,
// then the quoting rules of the argument list, then "%%".
std::vector<std::string> readExec(std::string_view value) {
  // The first pass undoes the string escapes. Inside quotes, \\$ in the entry becomes \$ here and
  // a plain $ in the second pass. A backslash at the very end has nothing to escape and is kept.
  std::string s;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      s += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      s += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Within quotes a backslash escapes just these four characters; before another one it stands
      // for itself.
      if (c == '\\' && i + 1 < s.size() && std::string_view("\"`$\\").find(s[i + 1]) != std::string_view::npos) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == ' ') {
      // inArg rather than cur tells whether an argument is under way, so several blanks in a row
      // add no empty arguments.
      if (inArg) args.push_back(cur), cur.clear(), inArg = false;
    } else if (c == '"') {
      // An opening quote begins an argument even if nothing follows it, which is how "" reads back
      // as one empty argument.
      quoted = inArg = true;
    } else {
      cur += c, inArg = true;
    }
  }
  if (inArg) args.push_back(cur);
  for (std::string& a : args) {
    std::string d;
    for (std::size_t i = 0; i < a.size(); ++i) {
      d += a[i];
      // Skips the second of a pair, so "100%%" gives "100%" and "%%%%" gives "%%". A single "%" is
      // kept.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = d;
  }
  return args;
}

TEST(DesktopExec, ArgumentsReadBackWhole) {
  for (std::string arg : {"/opt/pellion/pellion-station", "/home/a b/it's \"here\"/x", "$HOME `id` \\ %f 100%",
                          "a&b;c|d>e<f~g*h?i#j(k)l", "", "tab\there", "line\nbreak"}) {
    // The extra argument shows that the first one ends where it should, which matters most for the
    // empty one.
    EXPECT_EQ(readExec(desktopExecArg(arg) + " --quiet"), (std::vector<std::string>{arg, "--quiet"})) << arg;
  }
  // A path with nothing special in it is expected without quotes.
  EXPECT_EQ(desktopExecArg("/usr/bin/pellion-station"), "/usr/bin/pellion-station");
}

// The XDG entry, created, read back and removed for real.
TEST(XdgLogonStart, EntryIsWrittenReadBackAndRemoved) {
  TempDir dir("xdg");
  XdgLogonStart logon(dir / "autostart");
  LogCapture log;
  // No file is made at this path. With no preferred program beside it the path is kept as given,
  // and the entry is only read back here, not started.
  std::string program = (dir.path() / "Corvane & Co $HOME" / "pellion-station").string();
  std::ostringstream out;
  ASSERT_EQ(runAutostart(true, logon, program, out), 0) << out.str();
  EXPECT_EQ(out.str(),
            "\nCorvane Station will now start by itself whenever this PC is logged into.\n\nIt will run:\n    " +
                program + "\n\nThe autostart entry is " + logon.EntryPath() +
                ".\nTo stop it starting by itself:\n\n    pellion-station --remove-autostart\n\n");
  std::string entry = testing::readText(logon.EntryPath());
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=Corvane Station\n")) << entry;
  std::size_t exec = entry.find("\nExec=");
  ASSERT_NE(exec, std::string::npos);
  // The match begins with a line break, so the search for the end starts one past it. "\nExec=" is
  // six characters long, so the value runs from exec + 6 up to end.
  std::size_t end = entry.find('\n', exec + 1);
  EXPECT_EQ(readExec(entry.substr(exec + 6, end - exec - 6)),
            (std::vector<std::string>{program, "--supervise", "--quiet"}));

  out.str("");
  EXPECT_EQ(runAutostart(false, logon, program, out), 0);
  EXPECT_FALSE(fs::exists(logon.EntryPath()));
  EXPECT_NE(out.str().find("The autostart entry " + logon.EntryPath() + " has been removed."), std::string::npos);

  out.str("");
  // The entry went with the removal before, so this one finds none and has to report a failure.
  EXPECT_EQ(runAutostart(false, logon, program, out), 1);
  EXPECT_TRUE(out.str().starts_with(
      "\nCorvane could not remove the autostart entry, or there was none to remove.\n\nThe system said:\n"))
      << out.str();
}

// Only Windows had an older release's task: an entry under the old name in
// the autostart folder is the user's own, and neither the start of the
// station nor an install or remove touches it or logs it.
TEST(XdgLogonStart, LeavesTheUsersOwnEntryUnderTheOldName) {
  TempDir dir("xdg");
  XdgLogonStart logon(dir / "autostart");
  LogCapture log;
  std::string own = dir / "autostart/pellion-station.desktop";
  ASSERT_TRUE(base::MakeDirs(dir / "autostart"));
  ASSERT_TRUE(base::WriteFileAtomic(own, "[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true\n"));
  dropLegacyAutostart(logon);
  std::ostringstream out;
  EXPECT_EQ(runAutostart(true, logon, std::string("/opt/pellion/pellion-station"), out), 0) << out.str();
  EXPECT_EQ(runAutostart(false, logon, std::string("/opt/pellion/pellion-station"), out), 0) << out.str();
  EXPECT_TRUE(fs::exists(own));
  // The install and the removal log their own first lines, so the log is not empty; only the line
  // about an old task must be missing.
  EXPECT_FALSE(log.Has("[autostart] removed the old")) << log.Text();
}

// The wizard says the outcome in its own report: nothing goes to the log.
TEST(XdgLogonStart, SaidWithoutALogLineWhenAsked) {
  TempDir dir("xdg");
  XdgLogonStart logon(dir / "autostart");
  for (AutostartLog how : {AutostartLog::FirstLine, AutostartLog::None}) {
    // A new capture for each round, or the line logged in the first would still be seen in the
    // second. The second install also has to succeed over the entry the first one left.
    LogCapture log;
    std::ostringstream out;
    EXPECT_EQ(runAutostart(true, logon, std::string("/opt/pellion/pellion-station"), out, how), 0);
    EXPECT_TRUE(out.str().starts_with("\nCorvane Station will now start by itself")) << out.str();
    EXPECT_EQ(log.Has("autostart: Corvane Station will now start by itself"), how == AutostartLog::FirstLine)
        << log.Text();
  }
}

#ifdef _WIN32
// Wine's own schtasks, found in the system folder: whatever it answers is
// reported as such. In a fresh wine prefix it may wait for a scheduler
// service that never answers; the runner's time limit ends it then, and
// that too is reported as what Windows said.
TEST(PlatformLogonStart, RunsSchtasksFromTheSystemFolder) {
  std::string schtasks = systemSchtasksPath();
  std::string low;
  // Lowered because the system folder may be spelled in either case. The cast is needed as tolower
  // is undefined for negative char values.
  for (char c : schtasks) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(low.ends_with("\\system32\\schtasks.exe")) << schtasks;
  // A colon and a backslash after the first character: a full path with a drive letter, not a bare
  // name to be searched for.
  EXPECT_EQ(low.substr(1, 2), ":\\") << schtasks;
  auto real = std::make_shared<RecordingRunner>(NewProcessRunner(std::chrono::milliseconds(4000)));
  SchtasksLogonStart logon(real, schtasks);
  LogCapture log;
  // pellion-station.exe when it was built beside the tests.
  std::string program = *chooseLogonProgram(testing::testChildPath(), logon.PreferredProgram());
  for (bool install : {true, false}) {
    std::ostringstream out;
    real->calls.clear();
    int rc = runAutostart(install, logon, testing::testChildPath(), out);
    // The delete of the old task comes first and does not count; the second call is the create or
    // the delete that decides the outcome.
    ASSERT_EQ(real->calls.size(), 2u);
    const auto& last = real->calls[1];
    // Works out the expected result from what was really answered, so the test holds whether or
    // not the scheduler does its part.
    bool ok = last.answer && last.answer->exit_code == 0;
    EXPECT_EQ(rc, ok ? 0 : 1);
    std::string said = last.answer ? last.answer->output : last.answer.error().message();
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.front()))) said.erase(0, 1);
    std::string want = install ? (ok ? logon.InstalledText(program) : logon.InstallFailedText(said))
                               : (ok ? logon.RemovedText() : logon.RemoveFailedText(said));
    EXPECT_EQ(out.str(), "\n" + want + "\n\n");
  }
}
#else
// The entry as a desktop session loads and starts it: GLib's own reader
// (gio launch) takes the entry, runs the program, and says when it cannot.
// A program path with "%" is refused before anything is written, since no
// desktop could start it.
TEST(XdgLogonStart, TheDesktopsOwnReaderStartsTheEntry) {
  const std::string gio = "/usr/bin/gio";
  if (!fs::exists(gio)) GTEST_SKIP() << "no " << gio << " (Debian's libglib2.0-bin)";
  TempDir dir("xdg-gio");
  for (std::string folder : {"plain", "Corvane & Co", "it's \"here\" $HOME `id`", "back\\slash", "100% sure"}) {
    LogCapture log;
    XdgLogonStart logon(dir / "autostart");
    // Clears the entry of the folder before, which would otherwise make the check that a refused
    // path leaves no entry fail.
    fs::remove_all(dir.path() / "autostart");
    fs::path program = dir.path() / folder / "pellion-station";
    fs::create_directories(program.parent_path());
    // A real program has to stand at the path, since the entry is launched below.
    fs::copy_file(testing::testChildPath(), program, fs::copy_options::overwrite_existing);
    std::ostringstream out;
    int rc = runAutostart(true, logon, program.string(), out);
    // Asked before the "%" case is told apart, so an entry written for any folder name has to be
    // one that starts.
    if (rc == 0) {
      // Whatever was written must be an entry the desktop can start.
      auto launched = NewProcessRunner()->Run(gio, {"launch", logon.EntryPath()});
      ASSERT_TRUE(launched.has_value()) << launched.error().message();
      EXPECT_EQ(launched->exit_code, 0) << folder << ": " << launched->output;
    }
    // Of the folder names only "100% sure" goes past this point, to the checks for a refusal.
    if (folder.find('%') == std::string::npos) {
      EXPECT_EQ(rc, 0) << folder << out.str();
      continue;
    }
    EXPECT_EQ(rc, 1) << folder;
    EXPECT_FALSE(fs::exists(logon.EntryPath())) << folder;
    EXPECT_NE(out.str().find("holds a \"%\", and desktops cannot start a program from such a path at logon"),
              std::string::npos)
        << out.str();
  }
}

TEST(PlatformLogonStart, UsesTheXdgConfigFolder) {
  TempDir dir("xdg-home");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string, because the pointer from getenv may not stay valid once setenv changes
  // the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  std::ostringstream out;
  LogCapture log;
  // Results are kept in variables and checked only after the environment is put back, so a failed
  // check cannot leave the temporary folder set for later tests. Both runs build their own logon
  // start and so look up the config folder again.
  int rc = runAutostart(true, *platformLogonStart(), std::string("/opt/pellion/pellion-station"), out);
  bool there = fs::exists(dir.path() / "autostart" / "corvane-station.desktop");
  int removed = runAutostart(false, *platformLogonStart(), std::string("/opt/pellion/pellion-station"), out);
  bool gone = !fs::exists(dir.path() / "autostart" / "corvane-station.desktop");
  // A variable that was not set is removed again, as an empty value is not the same as none.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_EQ(rc, 0) << out.str();
  EXPECT_TRUE(there);
  EXPECT_EQ(removed, 0) << out.str();
  EXPECT_TRUE(gone);
}
#endif

}  // namespace
}  // namespace agent
