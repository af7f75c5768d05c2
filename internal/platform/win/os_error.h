// The one place where Win32 error codes become the program's Error.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace zelvar::platform {

// "<op> <path>: <the system's text for `code`>", code() = `code`.
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND and ERROR_INVALID_NAME (a name
// that no file can have) give kind kNotFound.
Error osError(std::string_view op, std::string_view path, unsigned long code);
// "<op>: <reason>" for calls that concern no path.
Error osError(std::string_view op, unsigned long code);
// osError() with GetLastError().
Error lastError(std::string_view op, std::string_view path = {});

}  // namespace zelvar::platform
