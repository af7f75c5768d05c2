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
  // Why the OS refused a file operation, where the player must hear it in
  // words of its own:
  kInUse,     // another program holds the file (a running game)
  kNoAccess,  // no right to write there, or a read-only disk
  kDiskFull,  // no space left, or the user's quota is used up
  kBadName,   // a name or path the file system does not take
  // The launcher was built without a key it can check manifests with.
  kNoKey,
  // The game is running, so the launcher neither updates nor starts it.
  kGameRunning,
};

// The error text of a stream that ended before its end, in every module
// that reads one: the gzip decoder, the HTTP transports.
inline constexpr char kErrUnexpectedEOF[] = "данные оборвались раньше конца";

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

  // A new error of `kind` with the given full message that wraps `cause`.
  static Error wrapping(std::string message, Error cause, ErrorKind kind = ErrorKind::kOther);

 private:
  std::string message_;
  ErrorKind kind_;
  int code_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zelvar
