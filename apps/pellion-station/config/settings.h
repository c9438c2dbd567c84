// The settings file pellion-agent.json: its record, where it is looked for,
// how it is read, and how it fills in the flags not named on the command
// line.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/flags.h"
#include "config/jsontext.h"

namespace agent {

inline constexpr std::string_view kConfigFileName = "pellion-agent.json";

// One settings file. Keys match without regard to letter case; keys not
// listed here are ignored. Absent strings are empty, absent numbers 0 and
// absent booleans false, except the two whose absence differs from false.
struct FileConfig {
  std::string endpoint;
  std::string api_key;
  std::string station_id;
  std::string port;
  bool sim = false;
  std::string queue_file;
  std::string expiry;
  std::optional<bool> write_blank;
  bool nfc_sim = false;
  std::string nfc_sim_serial;
  std::string nfc_reader;
  std::string claim_path;
  std::vector<std::string> serial_block;
  std::string ledger_file;
  std::string tag_url_prefix;
  std::string chip_timeout;
  bool release = false;
  bool batch_void = false;
  std::string reason;
  int baud = 0;
  bool tray = false;
  std::string log_file;
  std::optional<bool> card;
  bool ui = false;
  int ui_port = 0;
  bool quiet = false;
  std::string pharmacy_name;
  std::string mode_idle;
};

// A settings file that is not JSON, or has a value of the wrong type. The
// error's text is "parse <path>: <complaint>"; the complaint rides along.
inline const base::ErrorKind ErrConfigParse{"config: parse error"};
struct ConfigParseError {
  std::string path;
  base::Error err;  // the decoder's complaint
};

// A complaint that the file is not UTF-8 text (saved as UTF-16, or holding
// NUL bytes): no typo to look for, the file is to be saved again as UTF-8.
inline const base::ErrorKind ErrConfigEncoding{"config: not UTF-8"};

// Decodes one settings file's content; the error is the complaint. The
// complaint gives a position and a sentence, never the file's own text: the
// file holds the station's API key.
base::Expected<FileConfig> DecodeFileConfig(std::string_view content);

struct LoadedConfig {
  std::optional<FileConfig> config;  // none when no file was found
  std::string path;                  // empty when none was found
};

// The places a settings file is looked for, in order: beside the executable,
// then the working folder.
std::vector<std::string> configCandidates();

// Reads the first candidate that exists. A file that cannot be read or
// decoded is an error (a parse error is of kind ErrConfigParse and carries a
// ConfigParseError).
base::Expected<LoadedConfig> loadFileConfig(const std::vector<std::string>& candidates);
base::Expected<LoadedConfig> loadFileConfig();

// A value in the file the station cannot use: a duration that does not
// parse, an endpoint the HTTP clients cannot take, an API key with a control
// character. A secret value (the key) is never shown: value is empty then.
struct BadSetting {
  std::string key;
  std::string value;
  base::Error err;
  std::string example;
  bool secret = false;
};

// Fills in every flag that was not named on the command line from the file,
// key by key in a fixed order; stops at the first value it cannot use.
std::optional<BadSetting> mergeFileConfig(const FileConfig& file, const std::set<std::string>& given, Options& opts);

}  // namespace agent
