// The serial provider of blank-chip mode: claims a fresh serial code from the
// cloud service (with one retry), falls back to a locally configured block,
// and writes every serial to the consumed-serial ledger before handing it
// out, so a block serial is never handed out twice, across restarts too.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <cstdint>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/file.h"
#include "binding/http.h"

namespace serials {

inline const base::ErrorKind ErrKeyRejected{"serials: API key rejected by claim endpoint"};
inline const base::ErrorKind ErrBlockExhausted{"serials: local block exhausted"};
inline const base::ErrorKind ErrInvalidSerial{"serials: invalid serial"};

enum class Source { Server = 0, Block = 1 };
// "server", "block", or "unknown" for any other value.
std::string_view SourceName(Source s);

struct Claimed {
  std::string serial;
  Source source = Source::Server;
};

// serials-used.jsonl in the per-user application folder.
base::Expected<std::string> DefaultLedgerFile();

class Provider {
 public:
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // One serial, already recorded in the ledger. A serial the ledger lists
  // already is never handed out again, whoever offers it.
  base::Expected<Claimed> Claim(const base::Context& ctx);
  // Block serials neither consumed nor failing the check character.
  int BlockRemaining();
  int ConsumedCount();
  const std::string& LedgerFile() const { return ledger_file_; }

 private:
  friend base::Expected<std::unique_ptr<Provider>> New(std::string_view, std::string, std::string, std::string,
                                                       std::string, const std::vector<std::string>&, std::string, int,
                                                       base::Duration, std::shared_ptr<binding::HttpClient>);
  Provider() = default;

  base::Expected<std::string> ClaimFromService(const base::Context& ctx);
  base::Expected<std::string> ClaimOnce(const base::Context& ctx);
  base::Expected<std::string> ClaimFromBlock();
  // Opens the ledger under its file lock and takes in the lines other
  // providers (another station on the same file) added since the last look.
  // Call with mu_ held; keep the result while claiming and recording.
  base::Expected<base::LockedLineFile> OpenLedgerLocked();
  // Counts the serials that ledger bytes read from ledger_read_ on name as
  // consumed, and logs every line that does not decode. Call with mu_ held.
  void AbsorbLocked(std::string_view content);
  // Appends the ledger entry, then counts the serial as consumed. Call with
  // mu_ held and the ledger's lock taken.
  base::Status RecordLocked(base::LockedLineFile& ledger, const std::string& serial, Source source);

  std::string endpoint_;
  std::string api_key_;
  std::string claim_path_;
  std::string version_;
  std::string station_id_;
  std::vector<std::string> block_;
  std::string ledger_file_;
  int attempts_ = 2;
  base::Duration retry_delay_{};
  std::shared_ptr<binding::HttpClient> http_;

  std::mutex mu_;  // consumed_, the block scan and every ledger read and write
  std::unordered_set<std::string> consumed_;
  std::uint64_t ledger_read_ = 0;   // bytes of the ledger taken in so far
  std::uint64_t ledger_lines_ = 0;  // line breaks among them
  // Which file they were read from.
  std::optional<base::LockedLineFile::Identity> ledger_file_id_;
};

// Applies the defaults (claim path "/api/serials/claim", 2 attempts, 250ms
// between them, an HTTP client with a 10-second limit, the default ledger),
// normalises the block (dropping empty and repeated entries) and loads the
// ledger. Fails when the ledger exists but cannot be read, or when no ledger
// is given and the default cannot be determined.
base::Expected<std::unique_ptr<Provider>> New(std::string_view endpoint, std::string api_key, std::string claim_path,
                                              std::string version, std::string station_id,
                                              const std::vector<std::string>& block, std::string ledger_file,
                                              int attempts = 0, base::Duration retry_delay = {},
                                              std::shared_ptr<binding::HttpClient> http = nullptr);

}  // namespace serials
