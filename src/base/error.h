// Errors as values: a message chain plus the fixed kinds it carries.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

// A fixed error kind. Kinds are compared by identity, never by text: declare
// each one once as an `inline const ErrorKind` in a header.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  // An error of a fixed kind whose text is the kind's text.
  explicit Error(const ErrorKind& kind);
  // An error of a fixed kind with detail: "<kind text>: <detail>".
  Error(const ErrorKind& kind, std::string_view detail);
  // A plain error with no kind.
  static Error Msg(std::string message);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Msg(fmt::format(f, std::forward<Args>(args)...));
  }

  // "<context>: <message>", keeping every kind of this error.
  Error Wrap(std::string_view context) const;
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> f, Args&&... args) const {
    return Wrap(fmt::format(f, std::forward<Args>(args)...));
  }
  // A new text that carries this error's kinds (the caller builds the text,
  // usually around message()).
  Error Rewrite(std::string message) const;
  // Adds a kind to the chain (an error that is also of another kind).
  Error With(const ErrorKind& kind) const;

  // Attaches a typed value (a status word, a system code) that callers find
  // again with As<T>, through any later Wrap, Rewrite or With.
  template <typename T>
  Error Attach(T value) const {
    Error e = *this;
    e.attachments_.emplace_back(std::move(value));
    return e;
  }
  // The value of type T attached last, or nullptr.
  template <typename T>
  const T* As() const {
    for (auto it = attachments_.rbegin(); it != attachments_.rend(); ++it) {
      if (const T* v = std::any_cast<T>(&*it)) return v;
    }
    return nullptr;
  }

  bool Is(const ErrorKind& kind) const;
  const std::string& message() const { return message_; }
  // The outermost kind, or nullptr for a plain error.
  const ErrorKind* kind() const { return kinds_.empty() ? nullptr : kinds_.front(); }

 private:
  Error() = default;
  std::string message_;
  std::vector<const ErrorKind*> kinds_;  // outermost first
  std::vector<std::any> attachments_;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string_view detail) {
  return std::unexpected<Error>(Error(kind, detail));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::Format(f, std::forward<Args>(args)...));
}

// The error's message between before and after, or nothing without an
// error: for a log line that names the cause only when there is one.
std::string ErrorNote(const std::optional<Error>& err, std::string_view before = ": ", std::string_view after = "");

// Kinds shared by every namespace.
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind ErrClosed{"closed"};
inline const ErrorKind ErrNotExist{"file does not exist"};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
