/*
 * Builds and extends errors as values: the methods that add context, text or a kind copy the error
 * and change the copy, so the original stays usable and its kinds and attachments carry over.
 */
#include "base/error.h"

#include <algorithm>

namespace base {

Error::Error(const ErrorKind& kind) : message_(kind.text()), kinds_{&kind} {}

Error::Error(const ErrorKind& kind, std::string_view detail) : Error(kind) {
  message_ += ": ";
  message_ += detail;
}

Error Error::Msg(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::Wrap(std::string_view context) const {
  Error e = *this;
  e.message_ = std::string(context) + ": " + message_;
  return e;
}

Error Error::Rewrite(std::string message) const {
  Error e = *this;
  e.message_ = std::move(message);
  return e;
}

Error Error::With(const ErrorKind& kind) const {
  Error e = *this;
  // Goes in front because kind() returns the first entry as the outermost kind.
  e.kinds_.insert(e.kinds_.begin(), &kind);
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  // Compares addresses, so two kinds with equal text stay distinct.
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

std::string ErrorNote(const std::optional<Error>& err, std::string_view before, std::string_view after) {
  if (!err) return {};
  std::string note(before);
  note += err->message();
  note += after;
  return note;
}

}  // namespace base
