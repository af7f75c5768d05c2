/*
 * Sorts an errno into the kind callers branch on and a reason in words, then builds the Error from
 * both. The original number goes into the Error as well, so a caller can still tell apart two
 * values of one kind.
 */
#include "internal/platform/posix/os_error.h"

#include <cerrno>
#include <cstring>

#include "internal/platform/file_words.h"

namespace zelvar::platform {
namespace {

struct Sorted {
  ErrorKind kind;
  const char* why;
};

// The kind a caller branches on, and the player's words.
Sorted sortOut(int err) {
  switch (err) {
    case ENOENT:
      return {ErrorKind::kNotFound, words::kNotFound};
    case ENOTDIR:
      // A path such as "file/x" gives this: nothing can exist there, so it counts as missing.
      return {ErrorKind::kNotFound, words::kNotDir};
    case ETXTBSY:
    case EBUSY:
    // On Linux this is the same number as EAGAIN, so a second case for that would not compile.
    case EWOULDBLOCK:  // a lock another process holds
      return {ErrorKind::kInUse, words::kInUse};
    case EACCES:
    case EPERM:
      return {ErrorKind::kNoAccess, words::kNoAccess};
    case EROFS:
      return {ErrorKind::kNoAccess, words::kReadOnlyDisk};
    case ENOSPC:
      return {ErrorKind::kDiskFull, words::kDiskFull};
    case EDQUOT:
      return {ErrorKind::kDiskFull, words::kQuota};
    case EINVAL:
    case EILSEQ:
      // Any EINVAL lands here, also one that concerns no name, such as a seek to a negative
      // offset.
      return {ErrorKind::kBadName, words::kBadName};
    case ENAMETOOLONG:
      return {ErrorKind::kBadName, words::kNameTooLong};
    case EEXIST:
      return {ErrorKind::kOther, words::kExists};
    case EISDIR:
      return {ErrorKind::kOther, words::kIsDir};
    case ENOTEMPTY:
      return {ErrorKind::kOther, words::kNotEmpty};
    case ELOOP:
      return {ErrorKind::kOther, words::kLinkLoop};
    case EIO:
      return {ErrorKind::kOther, words::kIO};
    case ENOMEM:
      return {ErrorKind::kOther, words::kOutOfMemory};
    default:
      return {ErrorKind::kOther, words::kSystem};
  }
}

}  // namespace

Error osError(std::string_view op, std::string_view path, int err) {
  Sorted s = sortOut(err);
  // English takes the system's own text without the number; otherwise the number follows in
  // brackets, which tells apart the values that share the default reason.
  std::string why = words::english() ? std::string(std::strerror(err))
                                     : std::string(s.why) + " (" + std::to_string(err) + ")";
  return Error(words::fileMessage(op, path, why), s.kind, err);
}

Error osError(std::string_view op, int err) { return osError(op, "", err); }

}  // namespace zelvar::platform
