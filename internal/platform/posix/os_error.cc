#include "internal/platform/posix/os_error.h"

#include <cerrno>
#include <cstring>

namespace zelvar::platform {

Error osError(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += std::strerror(err);
  ErrorKind kind = err == ENOENT || err == ENOTDIR  ? ErrorKind::kNotFound
                   : err == ENOSPC || err == EDQUOT ? ErrorKind::kDiskFull
                                                    : ErrorKind::kOther;
  return Error(std::move(message), kind, err);
}

Error osError(std::string_view op, int err) { return osError(op, "", err); }

}  // namespace zelvar::platform
