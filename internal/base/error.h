// The program's one error type. Failures travel as returned values: an Error
// carries the message the player may see, a kind where a caller must branch,
// and optionally the error it wraps, which stays reachable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvar {

enum class ErrorKind {
  kOther,
  kNotFound,  // a file, or a directory on its path, does not exist
  kExitCode,  // a child process ended with a non-zero exit code; see code()
  kCanceled,  // a request's context was canceled
  kDeadline,  // a request's context passed its deadline
  kFault,     // a check found what it was given at fault (the publisher's refusals)
  kDiskFull,  // no space left, or the user's quota is used up
};

// The error text of a stream that ended before its end, in every module
// that reads one: the gzip decoder, the HTTP transports.
inline constexpr char kErrUnexpectedEOF[] = "unexpected EOF";

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // The whole text, wrapped messages included.
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The OS error number, or the exit code of a kExitCode error.
  int code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // This error, or the nearest error it wraps, of the given kind; or nullptr.
  const Error* find(ErrorKind kind) const;
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }
  // The exit code of a child process, when this error is or wraps one.
  std::optional<int> exitCode() const;

  // A new error with the given full message that wraps `cause`.
  static Error wrapping(std::string message, Error cause);

 private:
  std::string message_;
  ErrorKind kind_;
  int code_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zelvar
