// The one place where POSIX errno values become the program's Error.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelvar::platform {

// "<op> <path>: <reason> (<errno>)" in the player's words (file_words.h).
// ENOENT and ENOTDIR give kind kNotFound; ETXTBSY and EBUSY kInUse; EACCES,
// EPERM and EROFS kNoAccess; ENOSPC and EDQUOT kDiskFull; EINVAL, EILSEQ and
// ENAMETOOLONG kBadName.
Error osError(std::string_view op, std::string_view path, int err);
// "<op>: <reason>" for calls that concern no path.
Error osError(std::string_view op, int err);

}  // namespace zelvar::platform
