#include "enroll/enroll.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/context.h"
#include "base/file.h"
#include "base/flagset.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/quote.h"
#include "base/version.h"
#include "binding/http.h"
#include "binding/request.h"
#include "config/settings.h"

#ifndef PELLION_ENROLL_PORTAL
#error "PELLION_ENROLL_PORTAL is set by the build (the CMake cache value of that name)"
#endif

namespace agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

fs::path u8path(std::string_view s) { return base::PathFromUTF8(s); }
std::string u8text(const fs::path& p) { return base::PathToUTF8(p); }

enrollError fail(int exit, std::string msg) { return enrollError{exit, std::move(msg)}; }

// The parts of an address this command needs, read the way common URL
// parsers read them; the error is the parser's complaint.
struct Address {
  std::string scheme;  // lower case; empty when there is none
  std::string host;    // without brackets and port
};

bool schemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

base::Expected<Address> parseAddress(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Failf("invalid control character in URL");
  }
  // Parsers disagree on a backslash: some read it as the end of the server's
  // name, some as part of it, so "http://evil.example\\@127.0.0.1" could
  // pass the loopback check below and still go to evil.example.
  if (raw.find('\\') != std::string_view::npos) return base::Failf("a backslash has no place in an address");
  Address a;
  std::string_view rest = raw;
  if (std::size_t colon = raw.find(':'); colon != std::string_view::npos) {
    if (colon == 0) return base::Failf("missing protocol scheme");
    bool isScheme = true;
    for (std::size_t i = 0; i < colon; ++i) isScheme = isScheme && schemeChar(raw[i], i == 0);
    if (isScheme) {
      a.scheme = base::ToLowerASCII(raw.substr(0, colon));
      rest = raw.substr(colon + 1);
    } else if (raw.find('/') == std::string_view::npos || raw.find('/') > colon) {
      if (!schemeChar(raw[0], true)) return base::Failf("first path segment in URL cannot contain colon");
    }
  }
  if (!rest.starts_with("//")) return a;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user name before the server's name has no use here and mostly serves
  // to disguise which server that is.
  if (authority.find('@') != std::string_view::npos) {
    return base::Failf("a user name before the server is not accepted");
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Failf("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return base::Failf("invalid port {} after host", base::Quote(after));
    port = after;
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  for (std::size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') return base::Failf("invalid port {} after host", base::Quote(port));
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
        c == '`') {
      return base::Failf("invalid character {} in host name", base::Quote(std::string(1, c)));
    }
  }
  a.host = base::ToLowerASCII(host);
  return a;
}

// localhost, 127.0.0.0/8 written as four numbers, or ::1.
bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  int parts = 0;
  std::size_t at = 0;
  int first = -1;
  while (at <= host.size()) {
    std::size_t dot = host.find('.', at);
    std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (first < 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

// Why a station may not send its key to this address; none when it may:
// https, or plain http to this PC.
std::optional<std::string> keyAddressProblem(std::string_view address) {
  auto addr = parseAddress(address);
  if (!addr) return fmt::format("which is not an address it can send to ({})", addr.error().message());
  if (addr->scheme != "https" && addr->scheme != "http") return "which has no https:// on the front of it";
  if (addr->host.empty()) return "which does not name a server";
  if (addr->scheme == "http" && !loopbackHost(addr->host)) {
    return "a plain http:// address that would carry its key unprotected";
  }
  return std::nullopt;
}

// "20250304-091502" in the time's own zone.
std::string backupStamp(const base::Time& now) {
  std::string t = base::FormatRFC3339(now).substr(0, 19);  // 2025-03-04T09:15:02
  std::string out;
  for (char c : t) {
    if (c == 'T') {
      out += '-';
    } else if (c != '-' && c != ':') {
      out += c;
    }
  }
  return out;
}

Enrolled<std::string> outputPath(std::string_view out, const EnrollEnv& env) {
  std::string given(trim(out));
  if (!given.empty()) return given;
  auto exe = env.executable_path ? env.executable_path() : base::ExecutablePath();
  if (exe) return u8text(u8path(*exe).parent_path() / u8path(kConfigFileName));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) return u8text(cwd / u8path(kConfigFileName));
  return std::unexpected(
      fail(3, fmt::format("Could not work out where to write {}: {}", kConfigFileName, exe.error().message())));
}

Enrolled<std::string> fetchSettings(const std::string& url, std::string_view portal, const EnrollEnv& env,
                                    const base::Context& ctx) {
  std::shared_ptr<binding::HttpClient> http = env.http ? env.http : binding::NewHttpClient(env.limit);
  binding::HttpRequest req;
  req.method = "GET";
  req.url = url;
  // One byte more than a settings file may have: a longer body is cut and
  // fails validation.
  req.max_body = kMaxSettingsBody + 1;
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", fmt::format("pellion-agent/{} enroll", base::kAgentVersion)}};
  auto resp = http->Do(ctx, req);
  if (!resp && resp.error().Is(binding::ErrAnswerCut) && !ctx.Err()) {
    return std::unexpected(fail(3, "The portal's answer stopped part way through. Try again."));
  }
  if (!resp && resp.error().Is(binding::ErrNotHTTP) && !ctx.Err()) {
    return std::unexpected(fail(3, fmt::format("Something answered at {}, but not the way a web server does, so that "
                                               "is probably not the portal's address. Check the address and try "
                                               "again.",
                                               portal)));
  }
  if (!resp) {
    return std::unexpected(fail(
        3,
        fmt::format("Could not reach the portal at {}. Check this PC's internet connection and try again.", portal)));
  }
  switch (resp->status) {
    case 200: {
      std::string body = std::move(resp->body);
      if (body.size() > kMaxSettingsBody) body.resize(kMaxSettingsBody);  // fails validation below
      return body;
    }
    case 404:
      return std::unexpected(fail(2,
                                  "That setup code was not recognized, or it has already been used or expired. Get a "
                                  "fresh one from the portal."));
    case 429:
      return std::unexpected(fail(3, "Too many attempts, wait a minute."));
    default:
      return std::unexpected(fail(3, fmt::format("The portal answered {}, which this station does not know what to do "
                                                 "with. Try again in a minute; if it keeps happening the portal is "
                                                 "having trouble, not this PC.",
                                                 resp->status)));
  }
}

constexpr std::string_view kHelp =
    "pellion-agent enroll — set this station up from a portal setup code\n"
    "\n"
    "Fetches this pharmacy's pellion-agent.json from the portal and writes it\n"
    "next to this program. The setup code is shown in the portal when you choose\n"
    "this station; it works once and expires.\n"
    "\n"
    "    pellion-agent enroll --code 5GXS-5MAT\n"
    "\n"
    "The dash is optional and the code is not case sensitive. Nothing about the\n"
    "API key is printed or logged.\n"
    "\n"
    "Exit code: 0 when the station is enrolled, 2 when the code is wrong (retype\n"
    "it, or fetch a new one), 3 when the portal could not be reached or did not\n"
    "answer with a settings file.\n"
    "\n"
    "Options:\n";

// The option list without the parser's own heading.
std::string helpText(const base::FlagSet& fs) {
  std::string usage = fs.Usage();
  std::size_t nl = usage.find('\n');
  return std::string(kHelp) + (nl == std::string::npos ? usage : usage.substr(nl + 1));
}

}  // namespace

std::string_view defaultPortal() { return PELLION_ENROLL_PORTAL; }

Enrolled<std::string> normalizeSetupCode(std::string_view code) {
  std::string out;
  for (char c : trim(code)) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (out.empty()) {
    return std::unexpected(
        fail(2, "No setup code was given. Open the Corvane portal, choose this station, and it will show you one."));
  }
  // Characters, not bytes: a code typed with a letter from another alphabet
  // is still counted as people count it.
  std::size_t count = 0;
  for (std::size_t i = 0; i < out.size(); i += base::DecodeRune(out, i).second) ++count;
  if (count != 8) {
    return std::unexpected(
        fail(2, fmt::format("A setup code is {} characters, like 5GXS-5MAT. That one has {}.", 8, count)));
  }
  for (std::size_t i = 0; i < out.size();) {
    std::size_t n = base::DecodeRune(out, i).second;
    if (n != 1 || kSetupCodeAlphabet.find(out[i]) == std::string_view::npos) {
      return std::unexpected(fail(2, fmt::format("{} is not part of a setup code. They never contain the letters I, L "
                                                 "or O, or the digits 0 or 1, so that one is probably a misread.",
                                                 base::Quote(out.substr(i, n)))));
    }
    i += n;
  }
  return out;
}

Enrolled<std::string> setupURL(std::string_view endpoint, std::string_view code) {
  std::string base(trim(endpoint));
  if (base.empty()) {
    return std::unexpected(
        fail(2, fmt::format("No portal address was given. Leave --endpoint off to use {}.", defaultPortal())));
  }
  auto addr = parseAddress(base);
  if (!addr) {
    return std::unexpected(
        fail(2, fmt::format("{} is not an address this can fetch from: {}", base::Quote(base), addr.error())));
  }
  if (addr->scheme != "https" && addr->scheme != "http") {
    return std::unexpected(fail(2, fmt::format("{} has no https:// on the front of it.", base::Quote(base))));
  }
  if (addr->host.empty()) {
    return std::unexpected(fail(2, fmt::format("{} does not name a server.", base::Quote(base))));
  }
  // The answer carries the station's API key: over plain http anyone on the
  // way could read it. Only a portal on this PC may be plain.
  if (addr->scheme == "http" && !loopbackHost(addr->host)) {
    return std::unexpected(fail(2, fmt::format("{} is a plain http:// address, and the settings file carries this "
                                               "station's key. Use the portal's https:// address. Nothing was fetched.",
                                               base::Quote(base))));
  }
  // What the HTTP client could not send to at all.
  if (auto st = binding::CheckEndpoint(base); !st) {
    return std::unexpected(
        fail(2, fmt::format("{} is not an address this can fetch from: {}", base::Quote(base), st.error())));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/setup/" + std::string(code);
}

Enrolled<enrolledConfig> validateSettings(std::string_view body) {
  const enrollError notSettings = fail(3,
                                       "The portal did not answer with a settings file. Nothing was written. This "
                                       "usually means the address is wrong, or a network here is putting a login page "
                                       "in the way.");
  auto unusable = [](std::string_view why) {
    return std::unexpected(fail(3, fmt::format("The settings file the portal sent {}, so a station could not use it. "
                                               "Nothing was written. Tell whoever runs the portal.",
                                               why)));
  };
  // Nested past the limit the station would refuse the file at its start.
  if (auto st = CheckJsonNesting(body); !st) return unusable("is nested too deeply");
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(notSettings);
  // The station matches keys without regard to letter case and the last
  // spelling counts; this decoder and the wizard's rewrite could see another
  // one. A key written twice leaves it unclear which the portal meant.
  std::vector<std::string> keys = SettingsKeysInOrder(body);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (base::EqualFoldASCII(keys[i], keys[j])) {
        return unusable(fmt::format("has the key {} more than once", base::Quote(keys[j])));
      }
    }
  }
  // The three fields this command reads, as texts.
  for (std::string_view key : {"endpoint", "api_key", "station_id"}) {
    for (const auto& [k, value] : doc.items()) {
      if (base::EqualFoldASCII(k, key) && !value.is_null() && !value.is_string()) return std::unexpected(notSettings);
    }
  }
  // From here on the file is read the way the station will read it.
  auto decoded = DecodeFileConfig(body);
  if (!decoded) return unusable(fmt::format("would not load ({})", decoded.error().message()));
  enrolledConfig cfg{decoded->endpoint, decoded->api_key, decoded->station_id};
  if (trim(cfg.APIKey).empty()) {
    return std::unexpected(fail(3,
                                "The settings file the portal sent has no api_key in it, so a station could not start "
                                "on it. Nothing was written. Tell whoever runs the portal."));
  }
  if (trim(cfg.endpoint).empty()) {
    return std::unexpected(fail(3,
                                "The settings file the portal sent has no endpoint in it, so a station would not know "
                                "where to send anything. Nothing was written. Tell whoever runs the portal."));
  }
  // The station sends its key to this address with every request.
  if (auto why = keyAddressProblem(cfg.endpoint)) {
    return unusable(fmt::format("points the station at {}, {}", base::Quote(cfg.endpoint), *why));
  }
  // These two are printed on this screen: no control characters that could
  // move the cursor, clear the screen or forge a line.
  for (auto [key, value] :
       {std::pair<std::string_view, const std::string*>{"endpoint", &cfg.endpoint}, {"station_id", &cfg.StationID}}) {
    if (base::HasControlCharacter(*value)) {
      return unusable(fmt::format("has control characters in its \"{}\"", key));
    }
  }
  // The values the station checks when it starts, by the same rules: the
  // endpoint the HTTP client must take, a key that fits in a header, the
  // durations.
  Options merged;
  if (auto bad = mergeFileConfig(*decoded, {}, merged)) {
    if (bad->secret) return unusable(fmt::format("has control characters in its \"{}\"", bad->key));
    if (bad->key == "endpoint") {
      return unusable(fmt::format("points the station at {}, which is not an address it can send to ({})",
                                  base::Quote(bad->value), bad->err));
    }
    return unusable(fmt::format("has {} for \"{}\", which is not a length of time like \"{}\"", base::Quote(bad->value),
                                bad->key, bad->example));
  }
  return cfg;
}

Enrolled<std::string> writeSettingsFile(const std::string& path, std::string_view body, const base::Time& now,
                                        const RenameFunc& renameFile) {
  fs::path target = u8path(path);
  fs::path dirPath = target.parent_path();
  std::string dir = dirPath.empty() ? "." : u8text(dirPath);
  if (auto st = base::MakeDirs(dir); !st) {
    return std::unexpected(fail(3, fmt::format("Could not create {}: {}", dir, st.error())));
  }
  std::string tmp = path + ".new";
  std::error_code ec;
  fs::remove(u8path(tmp), ec);  // left by an attempt that was cut off
  if (auto st = base::WriteNewFileSync(tmp, body); !st) {
    if (st.error().Is(base::ErrNotCreated)) {
      return std::unexpected(fail(3, fmt::format("Could not write in {}: {}", dir, st.error())));
    }
    return std::unexpected(fail(3, fmt::format("Could not write {}: {}", tmp, st.error())));
  }

  // The older settings are kept as a copy, so the target is never missing:
  // the rename below replaces it in one step, or not at all. A copy that
  // cannot be made means there is no backup, as when the name is taken by
  // something that is not ours to replace.
  std::string backupName;
  std::string backupPath;
  if (fs::exists(target, ec)) {
    std::string stamp = backupStamp(now);
    if (auto old = base::ReadFile(path)) {
      for (int n = 1; n < 100 && backupName.empty(); ++n) {
        std::string name = fmt::format("pellion-agent-replaced-{}{}.json", stamp, n == 1 ? "" : fmt::format("-{}", n));
        std::string backup = u8text(dirPath / u8path(name));
        if (fs::exists(u8path(backup), ec)) continue;  // an earlier backup of the same second
        if (base::WriteNewFileSync(backup, *old)) {
          backupName = name;
          backupPath = backup;
        }
        break;
      }
    }
  }

  const RenameFunc rename = renameFile ? renameFile : RenameFunc(base::RenameFile);
  if (auto st = rename(tmp, path); !st) {
    fs::remove(u8path(tmp), ec);
    // The old settings are still in place: the copy would only be a second
    // file holding the old key, which nobody was told about.
    if (!backupPath.empty()) fs::remove(u8path(backupPath), ec);
    return std::unexpected(fail(3, fmt::format("Could not put {} in place: {}", path, st.error())));
  }
  // The file is in place; a folder that cannot be flushed keeps it all the
  // same on every file system this runs on.
  (void)base::SyncFolder(dir);
  return backupName;
}

Enrolled<EnrollReport> doEnroll(std::string_view code, std::string_view out, std::string_view endpoint,
                                const EnrollEnv& env) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), env.limit);
  auto normalized = normalizeSetupCode(code);
  if (!normalized) return std::unexpected(normalized.error());
  auto path = outputPath(out, env);
  if (!path) return std::unexpected(path.error());
  std::string portal(trim(endpoint).empty() ? defaultPortal() : trim(endpoint));
  auto url = setupURL(endpoint.empty() ? defaultPortal() : endpoint, *normalized);
  if (!url) return std::unexpected(url.error());
  auto body = fetchSettings(*url, portal, env, ctx);
  if (!body) return std::unexpected(body.error());
  auto cfg = validateSettings(*body);
  if (!cfg) return std::unexpected(cfg.error());
  auto backup = writeSettingsFile(*path, *body, env.now ? env.now() : base::Now(), env.rename);
  if (!backup) return std::unexpected(backup.error());
  return EnrollReport{*path, cfg->endpoint, cfg->StationID, *backup};
}

int enrollCommand(const std::vector<std::string>& args, const EnrollEnv& env, std::ostream& out, std::ostream& err) {
  std::string code, outPath, endpoint(defaultPortal());
  base::FlagSet fs("enroll");
  fs.String("code", &code, "the one-time setup code from the portal (XXXX-XXXX; the dash is optional)");
  fs.String("out", &outPath, "where to write pellion-agent.json (default: beside this executable)");
  fs.String("endpoint", &endpoint, "the portal to redeem the code against");
  if (auto st = fs.Parse(args); !st) {
    if (st.error().Is(base::ErrHelp)) {
      err << helpText(fs) << std::flush;
      return 0;
    }
    err << st.error().message() << "\n" << helpText(fs) << std::flush;
    return 2;
  }
  if (code.empty() && env.in != nullptr) {
    out << "Type the setup code the Corvane portal shows for this station (like 5GXS-5MAT),\nthen press Enter: "
        << std::flush;
    std::getline(*env.in, code);
    out << "\n" << std::flush;
  }
  auto done = doEnroll(code, outPath, endpoint, env);
  if (!done) {
    err << done.error().msg << "\n" << std::flush;
    return done.error().exit == 2 ? 2 : 3;
  }
  out << "This station is enrolled.\n";
  out << "  settings  " << done->path << "\n";
  out << "  endpoint  " << done->endpoint << "\n";
  if (!done->stationID.empty()) out << "  station   " << done->stationID << "\n";
  if (!done->backup_name.empty()) {
    out << "\nThe settings this station was using before are kept in the same\n";
    out << "folder as " << done->backup_name << ".\n";
  }
  out << "\nStart Corvane Station, scan a fill label, then scan the barcode on one of\n";
  out << "the stickers: the screen should say the vial is linked.\n" << std::flush;
  return 0;
}

int runEnroll(const std::vector<std::string>& args) {
  EnrollEnv env;
  env.in = &std::cin;
  return enrollCommand(args, env, std::cout, std::cerr);
}

}  // namespace agent
