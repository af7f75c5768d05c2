/*
 * Builds and searches chains of wrapped errors: wrapping() puts a cause behind a new error, and
 * find() and exitCode() go from the outermost error inwards.
 */
#include "internal/base/error.h"

namespace zelvar {

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

std::optional<int> Error::exitCode() const {
  if (const Error* e = find(ErrorKind::kExitCode)) return e->code_;
  return std::nullopt;
}

Error Error::wrapping(std::string message, Error cause, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace zelvar
