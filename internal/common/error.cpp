#include "internal/common/error.hpp"

#include <cerrno>
#include <cstring>

namespace common {

Error Error::FromErrno(int err) {
  ErrorKind kind = ErrorKind::System;
  if (err == ETIMEDOUT || err == EAGAIN) kind = ErrorKind::Timeout;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text, kind, err);
}

}  // namespace common
