// The one place where Win32 and WinHTTP error codes become the program's
// Error, and where the texts for them are made.
#pragma once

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

// An error that a transfer met, as WinHTTP (or Windows beneath it) reported
// it: "<text> (<code>)", the text being the system's message for `code` in
// the user's language where the system has one, otherwise the program's own
// words (transfer_words.h). `secureFailure`, the
// WINHTTP_CALLBACK_STATUS_FLAG_* that came with a failed certificate check,
// puts the code of the cause it names in place of the bare
// ERROR_WINHTTP_SECURE_FAILURE.
Error transferError(unsigned long code, unsigned long secureFailure = 0);

}  // namespace zelvar::platform
