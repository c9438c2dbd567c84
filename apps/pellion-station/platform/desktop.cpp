/*
 * Both functions work only on what they are handed, an environment lookup or a text, and build a
 * new result without touching the disk or a window.
 */
#include "platform/desktop.h"

#include <algorithm>

namespace agent {

std::vector<std::string> chromeCandidates(const EnvLookup& env) {
  std::vector<std::string> out;
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    std::string dir = *v;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    std::string path = dir + "Google\\Chrome\\Application\\chrome.exe";
    // The comparison is exact, so two spellings of one folder that differ in case both stay.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

std::string reflowForWindow(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' && i > 0 && i + 1 < text.size()) {
      char before = text[i - 1], after = text[i + 1];
      // Neighbours are read from the input, not from out: in "a\n\nb" each break sees the other
      // and both stay, while "a\nb" becomes "a b".
      bool inParagraph = before != '\n' && before != ':' && after != '\n' && after != ' ' && after != '\t';
      if (inParagraph) {
        out += ' ';
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace agent
