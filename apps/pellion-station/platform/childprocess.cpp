#include "platform/childprocess.h"

#include "base/duration.h"

namespace agent {
namespace {

// One argument as the C runtime reads it back: backslashes are literal
// unless they come before a quote, where 2n of them stand for n and 2n+1
// for n and a literal quote.
std::string quoteArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * slashes + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');  // before the closing quote
  out += '"';
  return out;
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote with no escapes; a
  // Windows path cannot hold a quote.
  std::string line = "\"" + program + "\"";
  for (const std::string& a : args) line += " " + quoteArg(a);
  return line;
}

base::Error runTimedOut(const std::string& program, std::chrono::milliseconds limit) {
  return base::Error::Format("{} did not finish within {} and was ended", program, base::FormatDuration(limit));
}

}  // namespace agent
