/*
 * Turns each message into a single escaped line, writes it to the chosen writer or to standard
 * error, and hands tagged lines on to an optional sink. One process-wide Logger holds both
 * receivers, each under its own mutex, so a slow writer does not hold up a change of sink.
 */
#include "base/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/quote.h"
#include "base/time.h"

namespace base {
namespace {

struct Logger {
  std::mutex mu;
  LogWriter out;
  std::mutex sink_mu;
  std::shared_ptr<const LogSink> sink;
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // outlives every static destructor
  return *logger;
}

// The writer runs with mu held, which serialises lines; it must not log or call SetLogOutput
// itself, or it would lock mu twice.
void Write(std::string_view line) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  if (l.out) {
    l.out(line);
    return;
  }
  std::string buf(line);
  buf += '\n';
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

// Characters that end a line, or reorder or hide text, in some viewer of the
// log: an editor, a terminal, the station screen's live log.
bool escaped(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;  // C1 controls, NEL among them
  if (cp == 0x61C || cp == 0x200E || cp == 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;  // separators, embeddings, overrides
  return cp >= 0x2066 && cp <= 0x2069;            // isolates
}

}  // namespace

// Clean stretches are copied in one piece when an escape interrupts them. For "a", tab, "b", the
// tab at 1 first appends "a", then its escape, and sets copied to 2; the final append adds "b".
std::string EscapeLogLine(std::string_view line) {
  std::string out;
  std::size_t copied = 0;  // line[copied, i) is still to be copied as it is
  for (std::size_t i = 0; i < line.size();) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    auto [cp, n] = DecodeRune(line, i);
    bool bad = cp == char32_t(-1);
    if (!bad && !escaped(cp)) {
      i += n;
      continue;
    }
    if (out.empty()) out.reserve(line.size() + 16);
    out.append(line.substr(copied, i - copied));
    if (bad) {
      out += fmt::format("\\x{:02x}", b);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += n;
    copied = i;
  }
  // Every escape moves copied past at least one byte, so 0 means there was none.
  if (copied == 0) return std::string(line);
  out.append(line.substr(copied));
  return out;
}

void SetLogOutput(LogWriter out) {
  Logger& l = TheLogger();
  // Waits for a line being written, so the old writer is no longer running once this returns.
  std::lock_guard lock(l.mu);
  l.out = std::move(out);
}

void SetLogSink(LogSink sink) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.sink_mu);
  l.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void LogPlain(std::string_view line) { Write(EscapeLogLine(line)); }

void LogTagged(std::string_view tag, std::string_view message) {
  std::string line = EscapeLogLine(fmt::format("{} [{}] {}", FormatLogStamp(Now()), tag, message));
  Write(line);
  Logger& l = TheLogger();
  std::shared_ptr<const LogSink> sink;
  {
    // Copying the pointer keeps the sink alive during the call even if SetLogSink replaces it
    // meanwhile; a replaced sink may therefore still receive a line.
    std::lock_guard lock(l.sink_mu);
    sink = l.sink;
  }
  if (sink) (*sink)(line);
}

}  // namespace base
