/*
 * Moves a barcode scanner onto a serial port of its own and records that port in the settings
 * file. The wizard writes a sheet of configuration barcodes, waits while the person scans them,
 * finds the port and merges it into the settings; options run the port list, the sheet or the
 * watch alone. Console, ports, folders and browser are reached through SetupEnv. The ports seen at
 * the start are the measure of what counts as new later, and the settings stay untouched until a
 * port has been settled on.
 */
#include "setup/setup.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "base/flagset.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/quote.h"
#include "config/settings.h"
#include "enroll/autostart.h"
#include "platform/desktop.h"
#include "scanner/port_source.h"
#include "scanner/stdin_source.h"
#include "setup/sheet.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using Out = std::function<void(std::string_view)>;

// The total that stepHeader prints; it has to match the number of the last step in wizard.
constexpr int kSteps = 6;
constexpr std::string_view kSheetName = "Corvane-scanner-setup.html";
// Bounds what LinePrompt::Ask holds while it looks for a newline: a line of 65535 bytes is still
// an answer, one of 65536 ends the input.
constexpr std::size_t kAnswerMax = 64 * 1024;
constexpr base::Duration kPoll = std::chrono::milliseconds(500);

// dir joined with name, with the separator dir already uses.
std::string joinPath(const std::string& dir, std::string_view name) {
  // An empty dir gives the bare name, which is relative to the current folder.
  if (dir.empty()) return std::string(name);
  if (dir.ends_with('/') || dir.ends_with('\\')) return dir + std::string(name);
  // One backslash anywhere decides it: C:\a becomes C:\a\name, while /a becomes /a/name.
  return dir + (dir.find('\\') != std::string::npos ? "\\" : "/") + std::string(name);
}

// The folder of the running program; empty when it cannot be found.
std::string programDir() {
  auto exe = base::ExecutablePath();
  if (!exe) return "";
  std::size_t sep = exe->find_last_of("/\\");
  // The separator stays on the end, so a program directly under / yields / and not the empty
  // string that means failure.
  return sep == std::string::npos ? "" : exe->substr(0, sep + 1);
}

// The per-user pellion-agent folder, made when missing; empty when there is
// none.
std::string userDir() {
  auto dir = base::AppDir();
  if (!dir) return "";
  std::error_code ec;
  // A folder that exists already is no error, so ec is set only when there is none and it cannot
  // be made.
  fs::create_directories(base::PathFromUTF8(*dir), ec);
  return ec ? "" : *dir;
}

// The system's temporary folder as UTF-8, or empty when it cannot be determined, which makes
// writeSheet skip its fallback.
std::string tempDir() {
  std::error_code ec;
  std::u8string dir = fs::temp_directory_path(ec).u8string();
  if (ec) return "";
  return std::string(dir.begin(), dir.end());
}

// The result points into s and must not outlive it; text of nothing but white space gives an empty
// view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A whole number with an optional sign; none when s is anything else or does
// not fit.
std::optional<long long> wholeNumber(std::string_view s) {
  bool neg = false;
  // from_chars does not accept a leading plus, so the sign is taken off first.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: 3x reads as 3 but stops before the end, and a number too large sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::string usage(const base::FlagSet& flags) {
  std::string list = flags.Usage();
  // Without a newline, find gives npos, npos + 1 wraps to 0, and nothing is erased.
  list.erase(0, list.find('\n') + 1);  // the options without the "Usage of" line
  return "pellion-agent setup \u2014 put this station's scanner on its own COM port\n"
         "\n"
         "Run it with no options to be walked through the whole thing. It prints the\n"
         "configuration barcodes, waits while you scan them and install Honeywell's\n"
         "driver, then either lists the serial ports this PC has so you can pick the\n"
         "scanner's, or watches for a new one to appear. What you pick is written into\n"
         "pellion-agent.json. Nothing else in that file is touched.\n"
         "\n"
         "Options:\n" +
         list;
}

// Prints and opens the path writeSheet returns, which can be the fallback in the temporary folder
// and not the path asked for. The status tells only whether a sheet was written.
int sheetOnly(const std::string& sheetPath, const SetupEnv& env) {
  auto path = writeSheet(sheetPath, env);
  if (!path) {
    env.err(fmt::format("could not write the barcode sheet: {}\n", path.error()));
    return 1;
  }
  env.out(fmt::format("Barcode sheet: {}\n", *path));
  env.openBrowser(pathToURL(*path));
  return 0;
}

int detectOnly(base::Duration wait, const SetupEnv& env) {
  // Taken before the message, so a scanner plugged in right after it counts as new. One that is
  // connected already is in this set and goes unreported unless it returns under another name.
  PortSet before = portSet(env.list_ports);
  env.out("Watching for a new COM port. Plug the scanner in now.\n");
  auto port = watchPorts(before, wait, kPoll, env.list_ports);
  if (!port) {
    env.err(fmt::format("{}\n", port.error()));
    return 1;
  }
  env.out(fmt::format("New port: {}\n", *port));
  return 0;
}

std::string stepHeader(int n, std::string_view what) { return fmt::format("Step {} of {}: {}\n", n, kSteps, what); }

// Runs the steps in order and returns the exit status. Input that ends at step 2 or 3 is a quiet
// exit with 0; a sheet or settings file that cannot be written gives 1, and so does leaving step 4
// without a port.
int wizard(const std::string& sheetPath, base::Duration wait, const SetupEnv& env) {
  const Out& out = env.out;
  // One prompt serves all the steps, because it may already hold bytes that belong to later
  // answers.
  LinePrompt prompt(env.in, env.out);
  out("\nCorvane station setup\n" + std::string(22, '=') +
      "\n\n"
      "This puts the barcode scanner on a COM port of its own, so the tech no longer\n"
      "has to click the agent's window before scanning, and so two scanners on one PC\n"
      "can be told apart.\n\n"
      "You will need: the scanner, its USB cable, and about five minutes.\n\n");

  out(stepHeader(1, "what this PC has right now"));
  // Only the watch ignores these ports. choosePort still offers them, marked, so that a scanner
  // which had its port before setup began can be picked.
  PortSet before = portSet(env.list_ports);
  if (!before.empty()) {
    out("  Serial ports already here (we will ignore these):\n");
    for (const auto& p : before) out(fmt::format("    {}\n", p));
  } else {
    out("  No serial ports. That is normal and makes the next part easier.\n");
  }
  out("\n");

  auto sheet = writeSheet(sheetPath, env);
  if (!sheet) {
    env.err(fmt::format("could not write the barcode sheet: {}\n", sheet.error()));
    return 1;
  }
  out(stepHeader(2, "the configuration barcodes"));
  out(fmt::format("  A sheet has been written to:\n    {}\n", *sheet));
  out("  It is opening in your browser. Print it, or scan it off the screen.\n");
  env.openBrowser(pathToURL(*sheet));
  out("\n");
  out("  Scan barcode 1 (USB Serial Emulation), then barcode 2 (Add a CR).\n");
  out("  The scanner beeps and may re-connect itself after the first one.\n");
  // No value means the input ended. Enter alone is an empty string, which counts as a value and
  // goes on.
  if (!prompt.Ask("\n  Press Enter once you have scanned both. ")) return 0;

  out("\n" + stepHeader(3, "Honeywell's USB serial driver"));
  out(
      fmt::format("  Windows needs Honeywell's USB serial driver before the scanner shows up as a\n"
                  "  COM port. It is on Honeywell's support site, {}:\n"
                  "  find the scanner's product page, open its Software or Resources tab and\n"
                  "  download the \"HSM USB Serial Driver\". Install it, then unplug the scanner\n"
                  "  and plug it back in.\n"
                  "\n"
                  "  If this PC has the driver already, unplug the scanner and plug it back in.\n",
                  kScannerSupportSite));
  if (!prompt.Ask("\n  Press Enter once the driver is installed and the scanner is plugged back in. ")) return 0;

  out("\n" + stepHeader(4, "which port the scanner is on"));
  auto port = choosePort(prompt, before, wait, env);
  if (!port) {
    out(fmt::format("  {}\n\n", port.error()));
    out("  You can also set it by hand: put \"port\": \"COM3\" in pellion-agent.json.\n");
    return 1;
  }
  out(fmt::format("  Using {}\n", *port));

  out("\n" + stepHeader(5, "saving it"));
  auto written = writePortToConfig(*port, env);
  if (!written) {
    env.err(fmt::format("  could not update the config: {}\n", written.error()));
    env.err(fmt::format("  Set it by hand instead: \"port\": {} in pellion-agent.json\n", base::Quote(*port)));
    return 1;
  }
  out(fmt::format("  {} now reads the scanner on {}.\n", *written, *port));

  out("\n" + stepHeader(6, "starting by itself"));
  out("  Windows reboots this PC for its own reasons, usually overnight. Corvane\n"
      "  can come back on its own the next time somebody logs in, so nobody has to\n"
      "  remember to open it.\n\n");
  auto answer = prompt.Ask("  Start Corvane Station at logon? [Y/n]: ");
  if (!answer) out("\n");
  // The end of input counts as a no, while plain Enter reaches wantsAutostart as an empty answer.
  // The port is saved by now, so this step does not change the exit status.
  if (answer && wantsAutostart(*answer)) {
    env.install_autostart(out);
  } else {
    out("\n  Left alone. You can set it later with:\n    pellion-agent.exe --install-autostart\n");
  }

  out("\nDone. Start Corvane Station, scan a fill label, then scan the barcode on one\n"
      "of the stickers: the screen should say the vial is linked.\n\n"
      "To go back to keyboard mode later: scan the \"Roll back: USB Keyboard (PC)\"\n"
      "barcode on the sheet, and delete the \"port\" line from pellion-agent.json.\n");
  return 0;
}

}  // namespace

SetupEnv defaultSetupEnv(bool guiBuild) {
  auto write = [](std::FILE* f) {
    return [f](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), f);
      // Prompts end without a newline and could otherwise sit in the buffer while Ask waits for
      // the reply.
      std::fflush(f);
    };
  };
  // Designated initializers have to follow the order in which SetupEnv declares its members.
  return SetupEnv{
      .in = scanner::OpenStdin(),
      .out = write(stdout),
      .err = write(stderr),
      .list_ports = [] { return scanner::ListPorts(); },
      .openBrowser = [](const std::string& url) { openBrowser(url); },
      .configPath = [] { return configPathForWriting(); },
      .user_dir = userDir,
      .program_dir = programDir,
      .temp_dir = tempDir,
      .install_autostart =
          [guiBuild](const std::function<void(std::string_view)>& out) {
            // runAutostart writes to a stream and setup speaks through a callback, so the text is
            // gathered and passed on in one piece. The return value is dropped: the person learns
            // the outcome from that text.
            std::ostringstream said;
            (void)runAutostart(true, *platformLogonStart(), base::ExecutablePath(), said, AutostartLog::None, guiBuild);
            out(said.str());
          },
  };
}

int runSetup(const std::vector<std::string>& args, bool guiBuild) { return runSetup(args, defaultSetupEnv(guiBuild)); }

// Parses the options and runs one mode. Help and a bad option both print the usage through
// env.err, but help returns 0 and a bad option 2, which keeps it apart from the 1 of a mode that
// failed.
int runSetup(const std::vector<std::string>& args, const SetupEnv& env) {
  bool listPorts = false, sheet = false, detect = false;
  std::string sheetPath;
  base::Duration wait = std::chrono::seconds(90);
  base::FlagSet flags("setup");
  flags.Bool("list-ports", &listPorts, "list the serial ports on this PC and exit");
  flags.Bool("sheet", &sheet, "write and open the configuration barcode sheet, then exit");
  flags.Bool("detect", &detect, "watch for a new COM port and print it, without writing the config");
  flags.String("sheet-path", &sheetPath,
               "where to write the barcode sheet (default: in this user's pellion-agent folder)");
  flags.Duration("wait", &wait, "how long to watch for a new COM port");
  if (auto st = flags.Parse(args); !st) {
    if (st.error().Is(base::ErrHelp)) {
      env.err(usage(flags));
      return 0;
    }
    env.err(st.error().message() + "\n" + usage(flags));
    return 2;
  }
  // The order decides when several are given: --list-ports wins over --sheet, and --sheet over
  // --detect.
  if (listPorts) return printPortsWithHint(env);
  if (sheet) return sheetOnly(sheetPath, env);
  if (detect) return detectOnly(wait, env);
  return wizard(sheetPath, wait, env);
}

// A listing that fails looks the same as a PC without ports, so during a watch one failed poll
// only means another try. printPortsWithHint calls the lister itself because it has to report the
// failure.
PortSet portSet(const PortLister& list) {
  auto ports = list();
  if (!ports) return {};
  return PortSet(ports->begin(), ports->end());
}

// Fixes the set's order in a vector, so that the numbers choosePort prints can index it.
std::vector<std::string> sortedPorts(const PortSet& ports) { return {ports.begin(), ports.end()}; }

// Waits for exactly one port that is not in before. Each listing is compared with before and not
// with the previous poll, so a port that goes away and returns under its old name is not new. Two
// new ports in one listing are an error at once, since nothing tells which is the scanner's.
base::Expected<std::string> watchPorts(const PortSet& before, base::Duration wait, base::Duration poll,
                                       const PortLister& list) {
  // A poll of zero or less would make the loop spin without a pause.
  if (poll <= base::Duration::zero()) poll = kPoll;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<std::string> fresh;
    for (const auto& p : portSet(list)) {
      if (!before.contains(p)) fresh.push_back(p);
    }
    if (fresh.size() == 1) return fresh.front();
    if (fresh.size() > 1) {
      return base::Failf(
          "more than one new port appeared ({}) \u2014 unplug everything except the scanner and run setup again",
          fmt::join(fresh, ", "));
    }
    // Tested after the listing, so a wait of zero still looks once and a port that appears during
    // the last sleep is found.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Failf("no new COM port appeared within {}", base::FormatDuration(wait));
    }
    std::this_thread::sleep_for(poll);
  }
}

// Reads one answer against the list just shown. With COM3 and COM7 listed, 2 gives COM7, 0 and 3
// are errors, and com7 gives COM7 in the listed spelling. An answer that is a whole number is
// taken as a place in the list and is not compared with the names.
base::Expected<PortChoice> parsePortChoice(std::string_view answer, const std::vector<std::string>& listed) {
  std::string_view a = trimSpace(answer);
  if (a.empty()) return PortChoice{PortChoice::Kind::Watch, ""};
  if (base::EqualFoldASCII(a, "q") || base::EqualFoldASCII(a, "quit")) return PortChoice{PortChoice::Kind::Quit, ""};
  if (auto n = wholeNumber(a)) {
    if (*n >= 1 && static_cast<unsigned long long>(*n) <= listed.size()) {
      return PortChoice{PortChoice::Kind::Port, listed[static_cast<std::size_t>(*n - 1)]};
    }
    return base::Failf("there is no port {} on that list", *n);
  }
  for (const auto& p : listed) {
    if (base::EqualFoldASCII(p, a)) return PortChoice{PortChoice::Kind::Port, p};
  }
  return base::Failf("{} is not one of the ports on that list", base::Quote(a));
}

// Prints text and returns the next line without its ending, or none when the input is over. What
// was read past the newline stays in buf_ for the next call: if one read brings a, newline, b,
// newline, this call returns a and the next returns b without reading.
std::optional<std::string> LinePrompt::Ask(std::string_view text) {
  out_(text);
  for (;;) {
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      // The limit is tested here too, because the newline can arrive in the same chunk that
      // carries the buffer past it.
      if (nl >= kAnswerMax) break;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    if (buf_.size() >= kAnswerMax) break;
    if (ended_) {
      // Text left without a newline is still an answer; the call after it finds the buffer empty
      // and reports the end.
      if (buf_.empty()) return std::nullopt;
      std::string last = std::move(buf_);
      buf_.clear();
      if (last.ends_with('\r')) last.pop_back();
      return last;
    }
    char chunk[4096];
    auto n = in_->Read(chunk);
    // A failed read ends the input just as the end of the file does. The loop goes round again to
    // hand out what is still buffered.
    if (!n || *n == 0) {
      ended_ = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
  // An answer too long to be one: the input is not a person typing.
  ended_ = true;
  // With the buffer empty and ended_ set, later calls return none without reading again.
  buf_.clear();
  return std::nullopt;
}

// Asks until a port is settled or the person gives up. The ports are listed afresh on each round,
// so a number refers to the list on the screen, and a port that turned up after a failed watch can
// be picked by hand.
base::Expected<std::string> choosePort(LinePrompt& prompt, const PortSet& before, base::Duration wait,
                                       const SetupEnv& env) {
  const Out& out = env.out;
  for (;;) {
    std::vector<std::string> ports = sortedPorts(portSet(env.list_ports));
    if (!ports.empty()) {
      out("  Serial ports on this PC right now:\n");
      for (std::size_t i = 0; i < ports.size(); ++i) {
        out(fmt::format("    {}) {}{}\n", i + 1, ports[i],
                        before.contains(ports[i]) ? "   (was already here when setup started)" : ""));
      }
      out("  A scanner that was plugged in before setup ran is in that list.\n");
    } else {
      out("  This PC has no serial ports yet, so the scanner is not on one.\n");
    }
    out("\n");
    auto answer =
        prompt.Ask("  Type the number of the scanner's port, or press Enter to watch for a new one (q to give up): ");
    // The end of input is reported as giving up, the same as q; asking again would loop forever.
    if (!answer) return base::Fail(ErrSetupStopped);
    auto choice = parsePortChoice(*answer, ports);
    if (!choice) {
      out(fmt::format("\n  {}\n\n", choice.error()));
      continue;
    }
    if (choice->kind == PortChoice::Kind::Quit) return base::Fail(ErrSetupStopped);
    if (choice->kind == PortChoice::Kind::Port) return choice->port;
    out(fmt::format("\n  Watching for a new port for up to {}. Unplug the scanner and plug it back in.\n",
                    base::FormatDuration(wait)));
    // Compares with the ports from the start of setup, not with the list above. If setup began
    // with COM1 and COM5 has appeared since, Enter returns COM5 at once.
    auto port = watchPorts(before, wait, kPoll, env.list_ports);
    if (port) return *port;
    out(fmt::format("  {}\n", port.error()));
    out("\n"
        "  Things worth checking:\n"
        "    - the scanner beeped when you scanned barcode 1\n"
        "    - the Honeywell USB serial driver really did install\n"
        "    - Device Manager shows the scanner under Ports (COM & LPT)\n"
        "\n");
  }
}

// Chooses the settings file to change: the first candidate that is not plainly absent, or else a
// new file in dir.
base::Expected<std::string> configPathForWriting(const std::vector<std::string>& candidates, const std::string& dir) {
  // The file the agent would read, even one it cannot parse: the merge then
  // reports it, where a new file beside the program would hide it.
  for (const auto& c : candidates) {
    auto content = base::ReadFile(c);
    // A file that exists but cannot be read is chosen as well, so writePortToConfig stops with
    // that error.
    if (content || !content.error().Is(base::ErrNotExist)) return c;
  }
  return joinPath(dir, kConfigFileName);
}

base::Expected<std::string> configPathForWriting() { return configPathForWriting(configCandidates(), programDir()); }

// Returns the new text of the settings and leaves the disk alone. For port COM3, a file with
// "Port": "COM1" and "x": 1 becomes "x": 1, "port": "COM3", "sim": false, "write_blank": true: the
// old spelling goes, the other key stays in front and the new ones follow.
base::Expected<std::string> mergePortIntoConfig(std::string_view content, const std::string& port) {
  // Writing the document out again recurses once per level: a file nested
  // past the limit is refused before it is read.
  if (auto st = CheckJsonNesting(content); !st) return base::Fail(st.error());
  // In the order written, so that the agent reads the rewritten file as it
  // read this one.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The parser rejects empty text, so a blank file keeps the empty object made above.
  if (!trimSpace(content).empty()) {
    // The last argument turns exceptions off; a syntax error gives a discarded value, tested next.
    j = nlohmann::ordered_json::parse(content.begin(), content.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      // The agent's own reading of the file words the complaint.
      auto decoded = DecodeFileConfig(content);
      if (!decoded) return base::Fail(decoded.error());
      return base::Failf("the settings are not one group in braces {{ ... }}");
    }
  }
  // The agent matches keys without regard to letter case, and of several
  // spellings of one key the last one written counts. Only that one stays:
  // the others were never read, and once repeats of a spelling fold into
  // its first place they could come after it and win.
  const std::vector<std::string> written = SettingsKeysInOrder(content);
  // True for the spelling written last among those that differ only in case: with Baud and then
  // BAUD in the file, BAUD counts and Baud does not. A key that is not found in written counts
  // too, and is kept.
  auto counts = [&](const std::string& key) {
    for (auto later = written.rbegin(); later != written.rend(); ++later) {
      if (base::EqualFoldASCII(*later, key)) return *later == key;
    }
    return true;
  };
  // Another spelling of a key set here would compete with it.
  bool hasWriteBlank = false;
  for (auto it = j.begin(); it != j.end();) {
    if (base::EqualFoldASCII(it.key(), "write_blank") && counts(it.key())) hasWriteBlank = true;
    if (base::EqualFoldASCII(it.key(), "port") || base::EqualFoldASCII(it.key(), "sim") || !counts(it.key())) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
      // forward only when a key is kept.
      it = j.erase(it);
    } else {
      ++it;
    }
  }
  j["port"] = port;
  j["sim"] = false;
  // Added only when the file does not decide it; a write_blank of false stays false.
  if (!hasWriteBlank) j["write_blank"] = true;
  // Letters outside ASCII are written as they are, and invalid UTF-8 becomes a replacement
  // character where the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Reads, merges and only then writes, so a file that cannot be read or parsed stays as it was.
// Returns the path for the wizard to show.
base::Expected<std::string> writePortToConfig(const std::string& port, const SetupEnv& env) {
  auto path = env.configPath();
  if (!path) return base::Fail(path.error());
  auto content = base::ReadFile(*path);
  if (!content) {
    if (!content.error().Is(base::ErrNotExist)) return base::Fail(content.error());
    // A missing file is merged as empty text, which gives a new file with just the three keys set
    // by the merge.
    content = std::string();
  }
  auto merged = mergePortIntoConfig(*content, port);
  if (!merged) return base::Fail(merged.error().Wrapf("parsing {}", *path));
  // Owner only: the file holds the API key.
  if (auto st = base::WriteFileAtomic(*path, *merged, 0600); !st) return base::Fail(st.error());
  return *path;
}

// Writes the sheet and returns where it ended up. A given path is tried first; without one it is
// the user's folder, then the program's, then the current one. If that write fails the temporary
// folder is tried, for a given path as well.
base::Expected<std::string> writeSheet(const std::string& path, const SetupEnv& env) {
  auto html = sheetHTML();
  if (!html) return base::Fail(html.error());
  std::string target = path;
  if (target.empty()) {
    // Not the program's folder: an uninstall would leave the sheet behind
    // in it, and a per-user install folder is no place for the user's files.
    std::string dir = env.user_dir ? env.user_dir() : "";
    // Only user_dir may be left unset; program_dir and temp_dir are called without a test.
    if (dir.empty()) dir = env.program_dir();
    target = joinPath(dir.empty() ? "." : dir, kSheetName);
  }
  auto st = base::WriteFileAtomic(target, *html, 0644);
  if (st) return target;
  if (std::string tmp = env.temp_dir(); !tmp.empty()) {
    std::string fallback = joinPath(tmp, kSheetName);
    if (base::WriteFileAtomic(fallback, *html, 0644)) return fallback;
  }
  // The error is the one from the first target, not from the fallback.
  return base::Fail(st.error());
}

std::string pathToURL(const std::string& path) {
  std::string abs = path;
  std::error_code ec;
  // Going through u8string makes the path read the bytes as UTF-8 and not in the system's code
  // page.
  fs::path p(std::u8string(path.begin(), path.end()));
  std::u8string full = fs::absolute(p, ec).u8string();
  // When the absolute path cannot be worked out, the path is used as given.
  if (!ec && !full.empty()) abs.assign(full.begin(), full.end());
  for (char& c : abs) {
    if (c == '\\') c = '/';
  }
  // A drive path has no leading slash, and without one the drive would stand where a URL has its
  // host.
  if (!abs.starts_with('/')) abs.insert(0, "/");
  return "file://" + abs;
}

// A PC without ports is a valid answer and returns 0; only a listing that fails returns 1.
int printPortsWithHint(const SetupEnv& env) {
  auto ports = env.list_ports();
  if (!ports) {
    env.err(fmt::format("could not list serial ports: {}\n", ports.error()));
    return 1;
  }
  if (ports->empty()) {
    env.out(
        "No serial ports on this PC.\n"
        "If the scanner is plugged in, it is probably still in keyboard mode:\n"
        "run \"pellion-agent setup\" to switch it over.\n");
    return 0;
  }
  env.out("Serial ports on this PC:\n");
  for (const auto& p : *ports) env.out(fmt::format("  {}\n", p));
  env.out("\nPut the scanner's one in pellion-agent.json as \"port\".\n");
  return 0;
}

}  // namespace agent
