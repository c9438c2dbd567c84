// pellion-station run as a process, the way people start it: its command
// line, its settings file in the working folder, its standard input and its
// exit status.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/station_process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Station;

// Gives each test a folder of its own, which is the station's working folder. The settings file,
// the queue and the logon entry all land inside it, so nothing carries over from one test to the
// next.
class StationProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A settings file beside the program would be read before ours.
    ASSERT_FALSE(fs::exists(fs::path(PELLION_STATION_BIN).parent_path() / "pellion-agent.json"));
    // The process id keeps runs side by side apart and the test name keeps the tests of one run
    // apart, as in pellion-e2e-4242-ListPorts.
    dir_ = fs::temp_directory_path() / ("pellion-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that was killed may have left a folder of this very
    // name, with its old settings and queue.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is written out before a station started on the next line reads it.
  void Settings(std::string_view text) { std::ofstream(dir_ / "pellion-agent.json") << text; }
  std::string SettingsPath() const { return (dir_ / "pellion-agent.json").string(); }

  fs::path dir_;
};

// The flags are typed with two dashes and listed with one. The newline right after -sim pins it as
// a switch without a value, while -log-file is listed with its type.
TEST_F(StationProcess, HelpListsTheFlags) {
  Station s({"--help"}, dir_);
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_NE(s.Out().find("  -sim\n"), std::string::npos);
  EXPECT_NE(s.Out().find("  -log-file string"), std::string::npos);
}

// The settings file is nonsense on purpose: Main parses the command line first, so the run ends
// with 2 and the usage. Had the file been read first, the status would be 3 with a settings
// message.
TEST_F(StationProcess, UnknownFlagIsExitTwoWithTheComplaint) {
  Settings("this file must not be read");
  Station s({"--sim", "--frobnicate"}, dir_);
  EXPECT_EQ(s.Wait(), 2);
  EXPECT_TRUE(s.Err().starts_with("flag provided but not defined: -frobnicate\nUsage of pellion-station:\n"))
      << s.Err();
  EXPECT_NE(s.Err().find("  -expiry duration"), std::string::npos);
}

// A flag value the parser cannot read is a usage error, status 2. An unusable value in the
// settings file ends with 3 instead, as the table further down shows.
TEST_F(StationProcess, BadValueIsExitTwo) {
  Station s({"--baud", "fast"}, dir_);
  EXPECT_EQ(s.Wait(), 2);
  EXPECT_TRUE(s.Err().starts_with("invalid value \"fast\" for flag -baud: parse error\n")) << s.Err();
}

// Main returns from printPorts before it reaches the release session, so --list-ports wins over
// --release.
TEST_F(StationProcess, ListPorts) {
  Station s({"--list-ports", "--release"}, dir_);
  EXPECT_EQ(s.Wait(), 0);
  EXPECT_FALSE(s.Out().empty());
  // Accepts a machine with or without serial ports: a line is either the notice or a device path
  // that exists. The step past nl relies on the newline printLine puts after each line.
  for (std::size_t at = 0; at < s.Out().size();) {
    std::size_t nl = s.Out().find('\n', at);
    std::string line = s.Out().substr(at, nl - at);
    EXPECT_TRUE(line == "no serial ports found" || fs::exists(line)) << line;
    at = nl + 1;
  }
}

TEST_F(StationProcess, ListReasons) {
  Station s({"--list-reasons"}, dir_);
  EXPECT_EQ(s.Wait(), 0);
  // printReasons writes one line for each reason and no heading, so the newlines count the
  // reasons. A reason added to the table changes this number.
  EXPECT_EQ(std::count(s.Out().begin(), s.Out().end(), '\n'), 7);
}

// One unusable settings file and the two parts of the standard error it must produce, log_line
// first and message after it.
struct SettingsCase {
  const char* name;
  std::string file;
  std::string log_line;  // {path} stands for the settings file
  // The {path} mark is replaced here too.
  std::string message;
};

// Replaces each {path} mark, 6 characters long, searching again from the start every time. With
// /tmp/a.json, "parse {path}: bad" becomes "parse /tmp/a.json: bad". The path must not contain the
// mark itself, or the loop would not end.
std::string withPath(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

// Covers two ways a settings file fails. A wrong type or an empty file is refused while
// loadSettings parses it; the three durations are well-formed JSON and are refused when
// mergeFileConfig applies them. Both go through reportStartFailure.
TEST_F(StationProcess, SettingsThatCannotBeUsedStopTheStart) {
  // The ending shared by the parse failures. The duration cases spell out their whole text, since
  // each names its setting and an example value.
  const std::string parseHelp =
      "\n\nOpen it in Notepad and look for one of these:\n  a missing comma at the end of a line\n  an extra comma "
      "after the last line\n  a missing quote mark around a name or a value\n\nSave it and start Corvane Station "
      "again. Nothing was changed, and no vials\nwere linked.\n";
  const SettingsCase cases[] = {
      {"wrong type", R"({"baud": "9600"})", "config: parse {path}: \"baud\" must be a whole number, not a text",
       "\nCorvane could not read its settings file:\n\n{path}\n\nThere is a typo in that file. The exact complaint "
       "is:\n\"baud\" must be a whole number, not a text" +
           parseHelp},
      {"empty file", "",
       "config: parse {path}: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       "\nCorvane could not read its settings file:\n\n{path}\n\nThere is a typo in that file. The exact complaint "
       "is:\nparse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal" +
           parseHelp},
      {"expiry", R"({"sim": true, "expiry": "half a minute"})",
       "config: expiry \"half a minute\": time: invalid duration \"half a minute\"",
       "\nCorvane could not understand one setting in:\n\n{path}\n\nThe line \"expiry\": \"half a minute\" is not "
       "something Corvane can use (time: invalid duration \"half a minute\").\n\nChange it to something like "
       "\"30s\", save the file, and start Corvane Station\nagain.\n"},
      {"chip_timeout", R"({"chip_timeout": "60"})",
       "config: chip_timeout \"60\": time: missing unit in duration \"60\"",
       "\nCorvane could not understand one setting in:\n\n{path}\n\nThe line \"chip_timeout\": \"60\" is not "
       "something Corvane can use (time: missing unit in duration \"60\").\n\nChange it to something like \"60s\", "
       "save the file, and start Corvane Station\nagain.\n"},
      {"mode_idle", R"({"mode_idle": "5 min"})",
       "config: mode_idle \"5 min\": time: unknown unit \" min\" in duration \"5 min\"",
       "\nCorvane could not understand one setting in:\n\n{path}\n\nThe line \"mode_idle\": \"5 min\" is not "
       "something Corvane can use (time: unknown unit \" min\" in duration \"5 min\").\n\nChange it to something "
       "like \"5m\", save the file, and start Corvane Station\nagain.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.file);
    // With --sim the station has an input, so the no-input failure cannot be what ends the start
    // with 3.
    Station s({"--sim"}, dir_);
    EXPECT_EQ(s.Wait(), 3);
    // Compares the whole of standard error, so an extra line fails the case as well as a missing
    // one.
    EXPECT_EQ(s.Err(), withPath(c.log_line, SettingsPath()) + "\n" + withPath(c.message, SettingsPath()));
    // Nothing was started: no log line of a run.
    EXPECT_TRUE(s.LogLines().empty());
  }
}

// A first start with no settings file, and a settings file that names no
// scanner: nothing to plug in, so the message says where scans would come
// from and which Start menu entries set that up.
TEST_F(StationProcess, NoInputIsTheNoInputMessage) {
  // The order matters: the pass without a settings file must come first, because the file written
  // for the second stays in the folder.
  for (bool withFile : {false, true}) {
    SCOPED_TRACE(withFile ? "settings without a scanner" : "no settings file");
    if (withFile) Settings(R"({"station_id": "ST-9"})");
    Station s({}, dir_);
    EXPECT_EQ(s.Wait(), 3);
    std::string path = withFile ? SettingsPath() : "pellion-agent.json";
    EXPECT_NE(s.Err().find("\nscanner: no input: pass --sim or --port <dev> (see --list-ports)\n\nCorvane does not "
                           "know where its scans are coming from.\n\nThe settings file has no scanner port and no "
                           "keyboard mode:\n\n" +
                           path + "\n\nIn the Start menu, under Corvane Station: "),
              std::string::npos)
        << s.Err();
    EXPECT_NE(s.Err().find("\"Enroll this station\""), std::string::npos);
    EXPECT_NE(s.Err().find("\"Set up the scanner\""), std::string::npos);
    EXPECT_EQ(s.Err().find("USB cable"), std::string::npos) << s.Err();
  }
}

// The two modes come from different places, write_blank from the settings file and --batch-void
// from the command line. The clash shows only once both are known, so it is a start failure with 3
// and not the parser's 2.
TEST_F(StationProcess, ReleaseWithWriteBlankIsTwoJobs) {
  Settings(R"({"write_blank": true})");
  Station s({"--batch-void", "--sim"}, dir_);
  EXPECT_EQ(s.Wait(), 3);
  EXPECT_NE(s.Err().find("choose one mode: --write-blank, --release or --batch-void\n\nCorvane was asked to do two "
                         "jobs at once.\n"),
            std::string::npos)
      << s.Err();
}

// The parser takes any text for --reason; the code is looked up later in the start, hence 3 and
// not 2.
TEST_F(StationProcess, UnknownReasonStopsTheStart) {
  Station s({"--sim", "--reason", "lost"}, dir_);
  EXPECT_EQ(s.Wait(), 3);
  EXPECT_NE(s.Err().find("reason: binding: unknown reason code: \"lost\" (see --list-reasons)\n\nCorvane could not "
                         "start: \"lost\" is not one of the reasons it knows.\n"),
            std::string::npos)
      << s.Err();
}

TEST_F(StationProcess, SimulationLogsEveryScan) {
  // The capital E checks that setting names match in any case: the start line below shows
  // expiry=5s, and no --expiry is given.
  Settings(R"({"Expiry": "5s", "api_key": "secret-key"})");
  // Nothing listens on port 1: every pair goes to the offline queue.
  Station s({"--sim", "--station", "S1", "--endpoint", "http://127.0.0.1:1"}, dir_);
  // Each line written here takes one branch of the scan loop, and want lists the results in the
  // same order. RX1 is still pending when RX2 arrives and replaces it, so the sticker links RX2
  // and nothing is sent for RX1.
  s.Write("PX|RX1|00002|take one\n");
  // The link form of a label: rx and ndc come from its query, and a carriage return before the
  // newline is dropped.
  s.Write("https://rx.example/fill?rx=RX2&ndc=12345678901&sig=daily\r\n");
  // Logged as 1234567B, so the padded upper-case line after it is the same serial and ends as a
  // duplicate, not a second link.
  s.Write("1234567b\n");
  s.Write("  1234567B  \n");
  // The first sticker used up RX2's label, so this serial finds none pending.
  s.Write("00000000\n");
  // One character more than the log shows of an unknown scan: 48 are kept and "..." stands for the
  // rest.
  s.Write(std::string(49, 'Q') + "\n");
  // Blank lines are passed over without a log line, so want has no entry for them.
  s.Write("\n\n");
  // The end of standard input is what ends a --sim run; without it Wait would find the station
  // still reading.
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0) << s.Err();
  std::vector<std::string> want = {
      "[start] Corvane Station v0.10.1 (pellion-agent)",
      "[start] config loaded: " + SettingsPath(),
      "[start] api_key: set",
      "[start] keep-awake not available on this platform: the power settings decide when this PC sleeps",
      "[start] flow: two-scan",
      "[start] station=S1 endpoint=http://127.0.0.1:1 api_key=set sim=true queue=" +
          (dir_ / "home" / "pellion-agent" / "queue.jsonl").string() + " expiry=5s",
      "[start] heartbeat: http://127.0.0.1:1/api/heartbeat every 5m0s (station health only, nothing about a vial)",
      "[start] expiry 5s is outside the safe window (10s to 1m0s) — using 10s",
      "[start] one fill label at a time; 10s to scan its sticker, then it clears itself",
      "[scan] fill rx=RX1 ndc=00002",
      "[scan] fill rx=RX2 ndc=12345678901 — replaced the previous label",
      "[scan] serial=1234567B",
      "[scan] serial=1234567B",
      "[skip] serial=00000000 not taken: no fill label is pending",
      "[skip] unknown scan \"" + std::string(48, 'Q') + "...\"",
      "[stop] scanner closed; final queue drain",
  };
  // The consumers' lines and the heartbeat's come in beside the scan loop's:
  // check them apart.
  std::vector<std::string> loop, consumers, beats;
  for (auto& l : s.LogLines()) {
    if (l.starts_with("[heartbeat]")) {
      beats.push_back(l);
      continue;
    }
    (l.starts_with("[dupe]") || l.starts_with("[queue]") || l.starts_with("[post]") ? consumers : loop).push_back(l);
  }
  // Nothing answers there: at most one quiet line (the run may end before
  // the first beat has its answer).
  ASSERT_LE(beats.size(), 1u) << s.Err();
  for (const auto& b : beats)
    EXPECT_TRUE(b.starts_with("[heartbeat] no answer from http://127.0.0.1:1/api/heartbeat ("));
  EXPECT_EQ(loop, want);
  // Which of the two is logged first depends on timing; sorted, "[dupe]" comes before "[queue]".
  std::sort(consumers.begin(), consumers.end());
  ASSERT_EQ(consumers.size(), 2u) << s.Err();
  EXPECT_EQ(consumers[0], "[dupe] serial=1234567B already paired this session");
  EXPECT_TRUE(consumers[1].starts_with("[queue] offline serial=1234567B rx=RX2: ")) << consumers[1];
  // The log may say that a key is set but must not show its value.
  EXPECT_EQ(s.Err().find("secret-key"), std::string::npos);
}

// 10s is the bottom of the accepted range, so this is the shortest wait in which a label can
// clear; the test takes at least that long.
TEST_F(StationProcess, PendingLabelClearsItself) {
  Station s({"--sim", "--expiry=10s", "--endpoint=http://127.0.0.1:1"}, dir_);
  s.Write("PX|RX9|00002|x\n");
  // Standard input stays open during these waits, because closing it would end the run before the
  // label expires.
  ASSERT_TRUE(s.WaitForErr("[scan] fill rx=RX9 ndc=00002"));
  ASSERT_TRUE(
      s.WaitForErr("[scan] pending fill label rx=RX9 cleared after 10s — nothing was linked and nothing was used up\n"))
      << s.Err();
  // Sent only after the clearing is logged, so the serial must be refused and not linked to RX9.
  s.Write("1234567B\n");
  ASSERT_TRUE(s.WaitForErr("[skip] serial=1234567B not taken: no fill label is pending\n"));
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0);
}

TEST_F(StationProcess, AnyBytesOnStandardInputNeverStopTheStation) {
  Station s({"--sim", "--endpoint=http://127.0.0.1:1"}, dir_);
  std::string noise;
  // 7919 is odd, so each stretch of 256 steps yields every byte value once, newlines and NULs
  // included: 0, 239, 222 and so on. The noise is the same on every run.
  for (unsigned i = 0; i < 300000; ++i) noise += static_cast<char>((i * 7919u) % 256u);
  s.Write(noise);
  // The leading newline ends whatever the noise left unfinished, so the 2,097,152 x characters
  // form a line of their own.
  s.Write("\n" + std::string(2 << 20, 'x') + "\n");  // a line past the limit ends the input
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0);
}

// A port that cannot be opened is not a start failure: the station keeps running and tries again,
// so the test waits for log lines and not for an exit.
TEST_F(StationProcess, MissingPortIsWaitedFor) {
  Station s({"--port", (dir_ / "no-such-scanner").string(), "--endpoint=http://127.0.0.1:1"}, dir_);
  // The two checks below look at Err() once and do not wait, so they rely on this line having
  // arrived.
  ASSERT_TRUE(s.WaitForErr("is not answering (open "));
  EXPECT_NE(s.Err().find("[scanner] reading " + (dir_ / "no-such-scanner").string() +
                         " at 9600 baud (waiting for it if it is not plugged in)"),
            std::string::npos);
  EXPECT_NE(s.Err().find(" — checking again every 3s"), std::string::npos);
}

// The one-shot commands run instead of the station and read no settings
// file: enroll with its own options, the logon start (an XDG entry in
// $XDG_CONFIG_HOME), and the supervisor, which does not restart a station
// that cannot start.
TEST_F(StationProcess, EnrollLogonStartAndSupervisorRunInsteadOfTheStation) {
  Settings("this file is not read by the one-shot commands");
  {
    Station s({"enroll", "--code", "5gxs-5mat", "--endpoint", "http://portal.example.com"}, dir_);
    EXPECT_EQ(s.Wait(), 2);
    EXPECT_TRUE(s.Err().starts_with("\"http://portal.example.com\" is a plain http:// address")) << s.Err();
  }
  fs::path entry = dir_ / "home" / "autostart" / "corvane-station.desktop";
  {
    // With both flags given, Main passes install_autostart as the choice, so installing wins and
    // the entry must exist afterwards.
    Station s({"--install-autostart", "--remove-autostart"}, dir_);
    EXPECT_EQ(s.Wait(), 0) << s.Err();
    EXPECT_TRUE(s.Out().starts_with("\nCorvane Station will now start by itself")) << s.Out();
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newlines on both sides pin the whole Exec line: logon starts the supervisor, which in
    // turn starts the station.
    EXPECT_NE(text.find("\nExec=" + std::string(PELLION_STATION_BIN) + " --supervise --quiet\n"), std::string::npos)
        << text;
  }
  {
    // Needs the entry installed by the block above. The block after this one then finds nothing to
    // remove and ends with 1.
    Station s({"--remove-autostart"}, dir_);
    EXPECT_EQ(s.Wait(), 0) << s.Err();
    EXPECT_FALSE(fs::exists(entry));
  }
  {
    Station s({"--remove-autostart"}, dir_);
    EXPECT_EQ(s.Wait(), 1);
    EXPECT_TRUE(s.Out().starts_with("\nCorvane could not remove the autostart entry")) << s.Out();
  }
  {
    // The child reads the broken settings file and ends with 3.
    Station s({"--supervise", "--sim"}, dir_);
    // The longer limit covers two processes, the supervisor and the station it starts. The child's
    // status 3 is passed on as the supervisor's own.
    EXPECT_EQ(s.Wait(60s), 3) << s.Err();
    // The child gets the supervisor's arguments without --supervise; with it, the child would be
    // another supervisor.
    EXPECT_NE(s.Err().find("[supervise] watching " + std::string(PELLION_STATION_BIN) + " --sim\n"), std::string::npos)
        << s.Err();
    // The child's message must reach the supervisor's standard error, or the person would not
    // learn why nothing started.
    EXPECT_NE(s.Err().find("Corvane could not read its settings file"), std::string::npos) << s.Err();
    EXPECT_NE(s.Err().find("[supervise] the station could not start, and starting it again would not change that"),
              std::string::npos)
        << s.Err();
  }
}

}  // namespace
