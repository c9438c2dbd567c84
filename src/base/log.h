// The process logger behind every log line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Where whole lines go (each call gets one line without its line break).
// Standard error when none is set. Calls are serialised.
using LogWriter = std::function<void(std::string_view line)>;
void SetLogOutput(LogWriter out);

// A second receiver of every tagged line (the station screen's live log);
// it is called outside the logger's lock and may be called concurrently.
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

// Every line is written as one line whatever text it carries: line breaks,
// the other C0 and C1 controls, DEL, the Unicode line and paragraph
// separators and the bidirectional controls are written as escapes (\n, \r,
// \t, \xNN, \uNNNN), and bytes that are not UTF-8 as \xNN. Callers still
// mark outside text with LogText: the escapes keep a line whole, the quotes
// keep a value apart from the words around it.

// Writes a plain line: no time, no tag, not handed to the sink.
void LogPlain(std::string_view line);

// Writes "<local time> [<tag>] <message>" and hands the same line to the
// sink.
void LogTagged(std::string_view tag, std::string_view message);

// line with the escapes above; the text itself when it needs none.
std::string EscapeLogLine(std::string_view line);

template <typename... Args>
void Logf(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  LogTagged(tag, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
