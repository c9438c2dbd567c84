// The request bodies of bindings and deletes, and the lines of the offline
// queue file that hold them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "binding/request.h"

namespace binding {

// The body of POST /api/bindings.
struct BindingBody {
  std::string serial;
  std::string rx_number;
  std::string ndc;
  std::string sig;
  std::string lang;
  base::Time paired_at;  // written with its own offset
  std::string station_id;
  std::string agent_version;
};

// Compact JSON with the keys in the order the service documents.
std::string EncodeBindingBody(const BindingBody& b);

// A release or void: the query of DELETE /api/bindings, and the "delete"
// object of a queued line.
struct DeleteRequest {
  std::string serial;
  std::string mode;  // "release" or "void"
  std::string reason;
  std::string station_id;
  std::string agent_version;
  base::Time requested_at;  // when first made, UTC; IsZero when unknown

  // The query values (requested_at in whole seconds, left out when zero).
  QueryValues Query() const;
};

// {"op":"bind","bind":<body>} with the body exactly as given.
std::string EncodeBindLine(std::string_view body);
// {"op":"delete","delete":{...}}.
std::string EncodeDeleteLine(const DeleteRequest& d);

// What replaying one queue line means.
struct QueueEntry {
  enum class Kind {
    Drop,    // unreadable, or nothing to send: the line is removed
    Bind,    // POST body
    Delete,  // DELETE with del's query
  };
  Kind kind = Kind::Drop;
  std::string body;
  DeleteRequest del;
  std::string serial;  // the serial the line is about, "" when unknown
};

// Decodes one trimmed line. A line without an "op" (or with an unknown one)
// is a binding body of its own and is posted whole.
QueueEntry ParseQueueLine(std::string_view line);

// The file's non-blank lines, each trimmed, oldest first.
std::vector<std::string> SplitQueue(std::string_view content);

// A non-blank line of the file with its line number (from 1).
struct NumberedLine {
  std::size_t number = 0;
  std::string text;
};
// The same lines as SplitQueue, each with its number.
std::vector<NumberedLine> SplitQueueNumbered(std::string_view content);

// Serials compare without regard to case or surrounding blanks.
std::string SerialKey(std::string_view serial);

}  // namespace binding
