#include "base/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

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

}  // namespace

void SetLogOutput(LogWriter out) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  l.out = std::move(out);
}

void SetLogSink(LogSink sink) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.sink_mu);
  l.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void LogPlain(std::string_view line) { Write(line); }

void LogTagged(std::string_view tag, std::string_view message) {
  std::string line = fmt::format("{} [{}] {}", FormatLogStamp(Now()), tag, message);
  Write(line);
  Logger& l = TheLogger();
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(l.sink_mu);
    sink = l.sink;
  }
  if (sink) (*sink)(line);
}

}  // namespace base
