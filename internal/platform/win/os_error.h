// The one place where Win32 error codes become the program's Error, and
// where the texts for them are made; WinHTTP's codes of a transfer become
// one in transfer_errors.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelvar::platform {

// "<op> <path>: <why> (<code>)", code() = `code`, in the player's words
// (file_words.h) where the program has its own for `code`, otherwise in the
// system's text. ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND and
// ERROR_INVALID_NAME (a name that no file can have) give kind kNotFound; a
// sharing or lock violation kInUse; ERROR_ACCESS_DENIED and
// ERROR_WRITE_PROTECT kNoAccess; a full disk or quota kDiskFull; a path or
// name too long or malformed kBadName.
Error osError(std::string_view op, std::string_view path, unsigned long code);
// "<op>: <reason>" for calls that concern no path.
Error osError(std::string_view op, unsigned long code);
// osError() with GetLastError().
Error lastError(std::string_view op, std::string_view path = {});

// The system's message for `code` in the user's language, without its
// closing full stop; "" when it has none. WinHTTP's codes are looked up in
// its module.
std::string systemText(unsigned long code);

}  // namespace zelvar::platform
