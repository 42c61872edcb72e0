#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

// What kind of failure an error is, so callers can react to a cause without
// comparing message text (an orderly end of stream, a time-out, ...).
enum class ErrorKind {
  Generic,
  EndOfStream,    // the stream ended cleanly before the first byte of a read
  UnexpectedEnd,  // the stream ended in the middle of a read
  Timeout,
  Closed,         // the socket or queue was closed locally
  System,         // an operating-system error; see Errno()
};

// An error value: a message and, optionally, a wrapped cause that stays
// inspectable. Wrap() keeps the cause (the "%w" form); the message-only form
// is simply a new Error built from the cause's text.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic, int sysErrno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sysErrno) {}

  // "prefix: cause" with the cause kept.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(fmt::format("{}: {}", prefix, cause.message_), cause.kind_, cause.errno_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // "prefix: cause text" with only the text kept.
  static Error Text(std::string_view prefix, const Error& cause) {
    return Error(fmt::format("{}: {}", prefix, cause.message_));
  }

  // An error from an errno value, with the system's description.
  static Error FromErrno(int err);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  ErrorKind Kind() const { return kind_; }
  int Errno() const { return errno_; }

  // True when this error or any wrapped cause has the kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  int errno_;
  std::shared_ptr<const Error> cause_;
};

// Builds a plain error from a format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
