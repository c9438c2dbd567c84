/*
 * Finds the JSON settings file, decodes it and uses it to fill the options the command line left
 * open. loadFileConfig walks the candidate paths, and DecodeFileConfig turns the first file that
 * exists into a FileConfig, with Decoder checking the type of each known key. mergeFileConfig then
 * copies values into Options, where a flag named on the command line wins over the file. Both
 * stages stop at the first error: decoding reports a complaint about the file, merging a
 * BadSetting about one key.
 */
#include "config/settings.h"

#include <climits>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/platform.h"
#include "base/quote.h"
#include "binding/request.h"
#include "config/program.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Orders keys character by character in lower case, a shorter key before a longer one that starts
// with it: "PORT" equals "port", and "port" comes before "ports". is_transparent lets find take a
// string_view without building a string.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      char x = base::LowerASCII(a[i]), y = base::LowerASCII(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Objects whose keys compare without regard to letter case: looking up
// "endpoint" finds "Endpoint", and of two spellings of one key the later
// value stays.
template <class Key, class Value, class... Unused>
using CaseInsensitiveMap = std::map<Key, Value, CaseInsensitiveLess, std::allocator<std::pair<const Key, Value>>>;
using Json = nlohmann::basic_json<CaseInsensitiveMap>;

bool isWholeNumber(const Json& v) {
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return "true or false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "a whole number";
    case Json::value_t::number_float:
      // A whole number past what the decoder keeps as a 64-bit integer is
      // read as a floating-point one; it has no fraction all the same.
      return isWholeNumber(v) && std::fabs(v.get<double>()) >= 0x1p63 ? "a number" : "a number with a fraction";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a group of settings in braces";
    default:
      return "null";
  }
}

// Reads the fields one key at a time, stopping at the first value of the
// wrong type. null counts as absent.
class Decoder {
 public:
  // Keeps a reference, so the parsed object must outlive the decoder.
  explicit Decoder(const Json& obj) : obj_(obj) {}

  void Text(std::string_view key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        wrong(key, *v, "a text in quotes");
      }
    }
  }
  void Bool(std::string_view key, bool& out) {
    std::optional<bool> b;
    Bool(key, b);
    if (b) out = *b;
  }
  void Bool(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        wrong(key, *v, "true or false");
      }
    }
  }
  // Separates three failures: an integer beyond int, a whole number so large that the parser made
  // it a floating-point one, and a value of another type. 3000000000 fails against INT_MAX,
  // 2147483647; 99999999999999999999 arrives as a float and is out of range; 9600.5 is a wrong
  // type.
  void Int(std::string_view key, int& out) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      // Both signed and unsigned JSON integers land here.
      bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)
                                          : v->get<std::int64_t>() >= INT_MIN && v->get<std::int64_t>() <= INT_MAX;
      // The range was tested in the value's own signedness: 18446744073709551615 read as int64_t
      // would become -1 and seem to fit.
      if (fits) {
        out = static_cast<int>(v->get<std::int64_t>());
      } else if (!err_) {
        err_ = base::Error::Format("{} is too large for \"{}\"", v->dump(), key);
      }
      return;
    }
    // Past what the decoder keeps as an integer (99999999999999999999).
    if (v->is_number_float() && isWholeNumber(*v) && std::fabs(v->get<double>()) > INT_MAX) {
      if (!err_) {
        err_ = base::Error::Format("\"{}\" is out of range: the number is too {}", key,
                                   v->get<double>() > 0 ? "large" : "small");
      }
      return;
    }
    wrong(key, *v, "a whole number");
  }
  void TextList(std::string_view key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return wrong(key, *v, "a list of texts in quotes");
    // Collected aside, so a wrong item leaves out untouched.
    std::vector<std::string> items;
    for (const Json& item : *v) {
      if (item.is_null()) {
        // A null item becomes an empty text, so the items after it keep their positions.
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else {
        return wrong(key, item, "a list of texts in quotes");
      }
    }
    out = std::move(items);
  }

  std::optional<base::Error> Err() const { return err_; }

 private:
  const Json* find(std::string_view key) {
    // After the first error every lookup finds nothing, so the remaining calls do nothing and the
    // first complaint is the one reported.
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(std::string_view key, const Json& v, std::string_view want) {
    if (!err_) err_ = base::Error::Format("\"{}\" must be {}, not {}", key, want, typeName(v));
  }

  const Json& obj_;
  std::optional<base::Error> err_;
};

}  // namespace

base::Expected<FileConfig> DecodeFileConfig(std::string_view content) {
  // Notepad's "Unicode" is UTF-16: a byte-order mark FF FE (or FE FF) and a
  // NUL byte beside every ASCII character. UTF-8 has no NUL bytes in text.
  constexpr std::string_view kSaveAsUTF8 =
      "open it in Notepad, choose File > Save As, set Encoding to UTF-8 and save it again";
  if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF")) {
    return base::Fail(
        base::Error::Format("the file is saved as UTF-16 (\"Unicode\"), which Corvane cannot read; {}", kSaveAsUTF8)
            .With(ErrConfigEncoding));
  }
  // Catches UTF-16 without a byte-order mark, where "{" is stored as 7B 00 or 00 7B.
  if (content.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::Format(
                          "the file has NUL bytes in it, as a file saved as UTF-16 (\"Unicode\") has; {}", kSaveAsUTF8)
                          .With(ErrConfigEncoding));
  }
  if (auto st = CheckJsonNesting(content); !st) return base::Fail(st.error());
  Json j;
  try {
    j = Json::parse(content.begin(), content.end());
  } catch (const Json::exception& e) {
    // nlohmann's what() can quote the text last read, which may be the API key, so it goes through
    // JsonComplaint and not straight into the error.
    return base::Fail(base::Error::Msg(JsonComplaint(e.what())));
  }
  if (!j.is_object()) {
    return base::Failf("the settings must be one group in braces {{ ... }}, not {}", typeName(j));
  }
  FileConfig c;
  // The order of these calls decides which complaint is reported when several values are wrong;
  // Err is looked at once, after the last.
  Decoder d(j);
  d.Text("endpoint", c.endpoint);
  d.Text("api_key", c.api_key);
  d.Text("station_id", c.station_id);
  d.Text("port", c.port);
  d.Bool("sim", c.sim);
  d.Text("queue_file", c.queue_file);
  d.Text("expiry", c.expiry);
  d.Bool("write_blank", c.write_blank);
  d.Bool("nfc_sim", c.nfc_sim);
  d.Text("nfc_sim_serial", c.nfc_sim_serial);
  d.Text("nfc_reader", c.nfc_reader);
  d.Text("claim_path", c.claim_path);
  d.TextList("serial_block", c.serial_block);
  d.Text("ledger_file", c.ledger_file);
  d.Text("tag_url_prefix", c.tag_url_prefix);
  d.Text("chip_timeout", c.chip_timeout);
  d.Bool("release", c.release);
  d.Bool("batch_void", c.batch_void);
  d.Text("reason", c.reason);
  d.Int("baud", c.baud);
  d.Bool("tray", c.tray);
  d.Text("log_file", c.log_file);
  d.Bool("card", c.card);
  d.Bool("ui", c.ui);
  d.Int("ui_port", c.ui_port);
  d.Bool("quiet", c.quiet);
  d.Text("pharmacy_name", c.pharmacy_name);
  d.Text("mode_idle", c.mode_idle);
  if (auto err = d.Err()) return base::Fail(*err);
  return c;
}

// Paths stay UTF-8 text here: on Windows a std::filesystem::path made from a
// narrow string would read it in the ANSI code page.
std::vector<std::string> configCandidates() {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    for (const auto& earlier : out) {
      // When the program is started from its own folder, both places can give the same text, which
      // is then listed once.
      if (earlier == p) return;
    }
    out.push_back(std::move(p));
  };
  if (auto exe = base::ExecutablePath()) {
    std::size_t sep = exe->find_last_of("/\\");
    if (sep != std::string::npos) add(exe->substr(0, sep + 1) + std::string(kConfigFileName));
  }
  std::error_code ec;
  std::u8string wd = fs::current_path(ec).u8string();
  if (!ec && !wd.empty()) {
    std::string dir(wd.begin(), wd.end());
    // Borrows the separator the folder already uses, and adds none to a root: "/" gives
    // "/pellion-agent.json", "C:\Station" gives "C:\Station\pellion-agent.json".
    if (!dir.ends_with('/') && !dir.ends_with('\\')) dir += dir.find('\\') != std::string::npos ? '\\' : '/';
    add(dir + std::string(kConfigFileName));
  }
  return out;
}

base::Expected<LoadedConfig> loadFileConfig(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    auto content = base::ReadFile(path);
    if (!content) {
      // Only a missing file leads to the next candidate; a file that exists but cannot be read
      // stops the search, or settings from another folder would quietly take its place.
      if (content.error().Is(base::ErrNotExist)) continue;
      return base::Fail(content.error());
    }
    auto decoded = DecodeFileConfig(*content);
    if (!decoded) {
      const base::Error& complaint = decoded.error();
      // The complaint is kept twice: wrapped with the path as the error's text, and bare in
      // ConfigParseError for messages that print the path themselves.
      return base::Fail(
          complaint.Wrapf("parse {}", path).With(ErrConfigParse).Attach(ConfigParseError{path, complaint}));
    }
    return LoadedConfig{std::move(*decoded), path};
  }
  return LoadedConfig{};
}

base::Expected<LoadedConfig> loadFileConfig() { return loadFileConfig(configCandidates()); }

// given holds flag names, which are not always the file's keys: "station" stands for station_id,
// "ui-port" for ui_port. Values are checked as they are reached, so when a BadSetting is returned
// the settings before it are already in o.
std::optional<BadSetting> mergeFileConfig(const FileConfig& f, const std::set<std::string>& given, Options& o) {
  auto free = [&](const char* flag) { return !given.contains(flag); };
  auto text = [&](const char* flag, const std::string& v, std::string& out) {
    if (free(flag) && !v.empty()) out = v;
  };
  // The file can only switch these on: false reads the same as absent and leaves out alone.
  auto on = [&](const char* flag, bool v, bool& out) {
    if (free(flag) && v) out = true;
  };
  // Here absent and false differ, so an explicit false overrides the option's current value.
  auto triState = [&](const char* flag, const std::optional<bool>& v, bool& out) {
    if (free(flag) && v) out = *v;
  };
  // 0 stands for absent, so a 0 written in the file changes nothing.
  auto number = [&](const char* flag, int v, int& out) {
    if (free(flag) && v != 0) out = v;
  };
  std::optional<BadSetting> bad;
  auto duration = [&](const char* flag, const char* key, const std::string& v, const char* example,
                      base::Duration& out) {
    if (bad || !free(flag) || v.empty()) return;
    auto d = base::ParseDuration(v);
    if (!d) {
      bad = BadSetting{key, v, d.error(), example};
      return;
    }
    out = *d;
  };

  // --endpoint-prod replaces the endpoint later, whatever the file says.
  if (free("endpoint") && !o.endpoint_prod && !f.endpoint.empty()) {
    if (auto st = binding::CheckEndpoint(f.endpoint); !st) {
      return BadSetting{"endpoint", f.endpoint, st.error(), std::string(kProductionEndpoint)};
    }
  }
  text("endpoint", f.endpoint, o.endpoint);
  if (free("api-key")) {
    // The value stays empty and secret is set, so the key itself does not travel with the
    // complaint.
    if (auto why = APIKeyProblem(f.api_key)) return BadSetting{"api_key", "", *why, "", true};
  }
  text("api-key", f.api_key, o.apiKey);
  text("station", f.station_id, o.station);
  text("port", f.port, o.port);
  on("sim", f.sim, o.sim);
  text("queue-file", f.queue_file, o.queueFile);
  duration("expiry", "expiry", f.expiry, "30s", o.expiry);
  // The duration helper cannot return on behalf of this function, so bad is tested after each use;
  // that keeps later keys from being merged.
  if (bad) return bad;
  triState("write-blank", f.write_blank, o.write_blank);
  on("nfc-sim", f.nfc_sim, o.nfc_sim);
  text("nfc-sim-serial", f.nfc_sim_serial, o.nfc_sim_serial);
  text("nfc-reader", f.nfc_reader, o.nfc_reader);
  text("claim-path", f.claim_path, o.claimPath);
  text("ledger-file", f.ledger_file, o.ledgerFile);
  duration("chip-timeout", "chip_timeout", f.chip_timeout, "60s", o.chipTimeout);
  if (bad) return bad;
  on("release", f.release, o.release);
  on("batch-void", f.batch_void, o.batch_void);
  text("reason", f.reason, o.reason);
  on("ui", f.ui, o.ui);
  number("ui-port", f.ui_port, o.ui_port);
  on("quiet", f.quiet, o.quiet);
  duration("mode-idle", "mode_idle", f.mode_idle, "5m", o.mode_idle);
  if (bad) return bad;
  number("baud", f.baud, o.baud);
  on("tray", f.tray, o.tray);
  text("log-file", f.log_file, o.log_file);
  triState("card", f.card, o.card);
  return std::nullopt;
}

}  // namespace agent
