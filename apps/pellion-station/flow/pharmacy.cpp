// The pharmacy name from the station screen's settings panel, written into
// the settings file the agent loaded at start. The file is edited as text,
// so the operator's layout, other keys and their order stay as they were.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "config/jsontext.h"
#include "flow/stationflow.h"

namespace agent {
namespace {

constexpr std::size_t kMaxPharmacyName = 60;
constexpr std::string_view kKey = "pharmacy_name";
constexpr char32_t kInvalid = static_cast<char32_t>(-1);

bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = base::DecodeRune(s, 0);
    if (cp == kInvalid || !base::IsSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Back up to the start of the last sequence.
    std::size_t at = s.size() - 1;
    while (at > 0 && s.size() - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    auto [cp, n] = base::DecodeRune(s, at);
    if (cp == kInvalid || at + n != s.size() || !base::IsSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Whether the messages' quoting shows the character as it is, which it does
// for every character that prints.
bool printable(std::string_view ch) { return base::Quote(ch).size() == ch.size() + 2; }

void appendU(std::string& out, unsigned unit) { out += fmt::format("\\u{:04x}", unit); }

// The name as a JSON string literal: \" and \\, and \uXXXX (a surrogate pair
// above the basic plane) for what is not printable.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = base::DecodeRune(s, i);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp != kInvalid && printable(s.substr(i, n))) {
      out.append(s.substr(i, n));
    } else if (cp == kInvalid) {
      appendU(out, 0xFFFD);
    } else if (cp > 0xFFFF) {
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      appendU(out, 0xD800 + (v >> 10));
      appendU(out, 0xDC00 + (v & 0x3FF));
    } else {
      appendU(out, static_cast<unsigned>(cp));
    }
    i += n;
  }
  out += '"';
  return out;
}

bool jsonSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The first "pharmacy_name" member with a string value: the key, optional
// white space, a colon, optional white space and a whole string literal with
// its escapes. npos when there is none.
std::pair<std::size_t, std::size_t> findMember(std::string_view text) {
  const std::string quoted = fmt::format("\"{}\"", kKey);
  for (std::size_t start = text.find(quoted); start != std::string_view::npos; start = text.find(quoted, start + 1)) {
    std::size_t i = start + quoted.size();
    while (i < text.size() && jsonSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && jsonSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    ++i;
    bool closed = false;
    while (i < text.size()) {
      if (text[i] == '"') {
        closed = true;
        ++i;
        break;
      }
      if (text[i] == '\\') {
        if (i + 1 >= text.size() || text[i + 1] == '\n') break;
        i += 2;
        continue;
      }
      ++i;
    }
    if (closed) return {start, i};
  }
  return {std::string_view::npos, std::string_view::npos};
}

// Decodes the edited text the way the agent will at its next start and
// checks that it reads back the name.
base::Status checkEdit(std::string_view content, const std::string& name) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(content.begin(), content.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("the edit would not have left valid JSON: {}", JsonComplaint(e.what()));
  }
  const base::Error missed = base::Error::Msg("the edit did not land where it was meant to");
  if (!j.is_object()) return base::Fail(missed);
  // The agent reads keys without regard to letter case: another spelling of
  // the key would leave it reading a different name.
  for (const auto& [key, value] : j.items()) {
    if (key != kKey && base::EqualFoldASCII(key, kKey)) return base::Fail(missed);
  }
  auto it = j.find(kKey);
  if (it == j.end() || !it->is_string() || it->get<std::string>() != name) return base::Fail(missed);
  return {};
}

}  // namespace

base::Expected<std::string> cleanPharmacyName(std::string_view raw) {
  std::string_view name = trimSpace(raw);
  std::size_t count = 0;
  bool bad = false;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, n] = base::DecodeRune(name, i);
    // Bytes that are not UTF-8 could not be written as JSON text either.
    if (cp == kInvalid || isControl(cp)) bad = true;
    ++count;
    i += n;
  }
  if (count > kMaxPharmacyName) {
    return base::Failf("That name is too long. Keep it to {} characters or fewer.", kMaxPharmacyName);
  }
  if (bad) {
    return base::Fail(
        base::Error::Msg("That name has characters the settings file cannot hold. Letters, numbers and spaces only."));
  }
  return std::string(name);
}

base::Status writePharmacyName(const std::string& path, const std::string& name) {
  auto read = base::ReadFile(path);
  if (!read) return base::Fail(read.error());
  const std::string& text = *read;
  // The check below parses the whole file; a file nested past the limit is
  // refused before that.
  if (auto st = CheckJsonNesting(text); !st) return st;
  const std::string member = fmt::format("\"{}\": {}", kKey, jsonString(name));

  std::string edited;
  if (auto [from, to] = findMember(text); from != std::string::npos) {
    edited = text.substr(0, from) + member + text.substr(to);
  } else {
    std::size_t i = 0;
    auto skipped = [](char c) {
      auto b = static_cast<unsigned char>(c);
      return c == '\t' || c == '\n' || c == '\r' || c == ' ' || b == 0xEF || b == 0xBB || b == 0xBF;
    };
    while (i < text.size() && skipped(text[i])) ++i;
    if (i >= text.size() || text[i] != '{') {
      return base::Fail(base::Error::Msg("the settings file does not look like JSON"));
    }
    // An object with no members takes the member alone, without the comma
    // that would separate it from the next one.
    std::size_t next = i + 1;
    while (next < text.size() && jsonSpace(text[next])) ++next;
    const bool empty = next < text.size() && text[next] == '}';
    edited = text.substr(0, i + 1) + "\n  " + member + (empty ? "" : ",") + text.substr(i + 1);
  }

  if (auto st = checkEdit(edited, name); !st) return st;
  // The file holds the station's API key: only its owner may read it, on
  // Windows too, whatever the file allowed before.
  return base::WriteFileAtomic(path, edited, 0600);
}

base::Status stationFlow::Configure(const station::SettingsChange& change) {
  auto name = cleanPharmacyName(change.pharmacy_name);
  if (!name) return base::Fail(name.error());
  // One change at a time, so the file, the log and the screen agree on
  // which name came last.
  std::lock_guard serial(settings_mu_);
  std::string path;
  {
    std::lock_guard lock(file_mu_);
    path = settings_file_;
  }
  if (path.empty()) {
    return base::Fail(base::Error::Msg(
        "This station has no settings file to write to, so the name has to be set where it was started from."));
  }
  if (auto st = writePharmacyName(path, *name); !st) {
    base::Logf("settings", "pharmacy_name not saved: {}", st.error());
    return base::Failf("The name could not be saved to {}. Edit that file in Notepad instead. ({})",
                       base::PathToUTF8(base::PathFromUTF8(path).filename()), st.error().message());
  }
  base::Logf("settings", "pharmacy_name set to {} in {}", base::Quote(*name), path);
  ui_.SetPharmacy(*name);
  return {};
}

}  // namespace agent
