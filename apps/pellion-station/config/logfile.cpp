/*
 * Sends the process log to a file, with a copy to stderr if wanted, and moves the file aside as
 * ".1" once it reaches kLogRotateBytes. openLogFile creates the folder, rotates a file that is
 * already large, opens a LogWriter and installs it as the log output; closeLogFile takes it out
 * again. The writer is shared between g_writer and the installed callback. openStartupLog tries
 * several places through openLogFile and keeps the first that works.
 */
#include "config/logfile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// The destination installed as the process logger's output.
class LogWriter {
 public:
  LogWriter(fs::path path, bool mirror) : path_(std::move(path)), mirror_(mirror) {}

  base::Status Open() {
    file_.open(path_, std::ios::app | std::ios::binary);
    if (!file_) return base::Failf("opening {}: cannot open for appending", base::PathToUTF8(path_));
    std::error_code ec;
    auto n = fs::file_size(path_, ec);
    // Appending continues an existing file, so the count starts at its present size, or at 0 when
    // that cannot be read.
    size_ = ec ? 0 : static_cast<std::int64_t>(n);
    return {};
  }

  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (mirror_) {
      std::string buf(line);
      buf += '\n';
      std::fwrite(buf.data(), 1, buf.size(), stderr);
      std::fflush(stderr);
    }
    // After Close or a failed reopening, lines still reach stderr when mirrored but no longer a
    // file.
    if (!file_.is_open()) return;
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.put('\n');
    file_.flush();
    size_ += static_cast<std::int64_t>(line.size()) + 1;
    if (size_ >= kLogRotateBytes) RollOver();
  }

  void Close() {
    std::lock_guard lock(mu_);
    file_.close();
  }

 private:
  // The line that crossed the threshold stays the last of the old file.
  void RollOver() {
    file_.close();
    std::error_code ec;
    fs::path old = path_;
    old += ".1";
    // One old file is kept: the earlier ".1" goes before the current file takes its name.
    fs::remove(old, ec);
    fs::rename(path_, old, ec);
    file_.clear();
    file_.open(path_, std::ios::app | std::ios::binary);
    if (!file_) {
      file_.close();
      return;
    }
    size_ = 0;
  }

  std::mutex mu_;
  fs::path path_;
  bool mirror_;
  std::ofstream file_;
  std::int64_t size_ = 0;
};

std::mutex g_mu;
std::shared_ptr<LogWriter> g_writer;

void RotateAtOpen(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  // A file that does not exist yet also sets ec and returns here.
  if (ec || static_cast<std::int64_t>(n) < kLogRotateBytes) return;
  fs::path old = path;
  old += ".1";
  fs::remove(old, ec);
  fs::rename(path, old, ec);
}

}  // namespace

base::Expected<std::string> DefaultLogFile() {
  auto dir = base::AppDir();
  if (!dir) return dir;
  return base::PathToUTF8(base::PathFromUTF8(*dir) / "pellion-agent.log");
}

std::vector<std::string> startupLogCandidates() {
  std::vector<std::string> out;
  if (auto exe = base::ExecutablePath()) {
    out.push_back(base::PathToUTF8(base::PathFromUTF8(*exe).parent_path() / "pellion-station.log"));
  }
  if (auto dir = base::AppDir()) out.push_back(base::PathToUTF8(base::PathFromUTF8(*dir) / "pellion-station.log"));
  return out;
}

base::Expected<std::string> openStartupLog(bool mirror) {
  auto candidates = startupLogCandidates();
  if (candidates.empty()) return base::Failf("nowhere on this PC to write a log file");
  std::optional<base::Error> first;
  for (const auto& c : candidates) {
    auto r = openLogFile(c, !mirror);
    if (r) return r;
    // The first error is kept because it belongs to the preferred place, the program's own folder
    // when that is known.
    if (!first) first = r.error();
  }
  return base::Fail(*first);
}

base::Expected<std::string> openLogFile(const std::string& requested, bool noMirror) {
  std::string path = requested;
  if (path.empty()) {
    auto def = DefaultLogFile();
    if (!def) return def;
    path = *def;
  }
  fs::path p = base::PathFromUTF8(path);
  fs::path folder = p.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::Failf("creating {}: {}", base::PathToUTF8(folder), ec.message());
  }
  RotateAtOpen(p);
  auto writer = std::make_shared<LogWriter>(p, !noMirror);
  // A failure returns before g_writer or the log output is touched, so an earlier writer stays in
  // use.
  if (auto st = writer->Open(); !st) return base::Fail(st.error());
  std::shared_ptr<LogWriter> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_writer, writer);
  }
  if (old) old->Close();
  base::SetLogOutput([writer](std::string_view line) { writer->Write(line); });
  return path;
}

void closeLogFile() {
  std::shared_ptr<LogWriter> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_writer, nullptr);
  }
  if (!old) return;
  // The output is detached before the file is closed, so new lines stop going to this writer
  // first. A second call finds no writer and returns above.
  base::SetLogOutput(nullptr);
  old->Close();
}

}  // namespace agent
