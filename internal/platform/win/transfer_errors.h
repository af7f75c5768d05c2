// The one place where WinHTTP's codes become the program's Error: the
// system's message, or else the words of transfer_words.h for each code,
// one table. Its POSIX twin is posix/transfer_errors.h.
#pragma once

#include "internal/base/error.h"

namespace zelvar::platform {

// An error that a transfer met, as WinHTTP (or Windows beneath it) reported
// it: "<text> (<code>)", the text being the system's message for `code` in
// the user's language where the system has one, otherwise the program's own
// words (transfer_words.h). `secureFailure`, the
// WINHTTP_CALLBACK_STATUS_FLAG_* that came with a failed certificate check,
// puts the code of the cause it names in place of the bare
// ERROR_WINHTTP_SECURE_FAILURE.
Error transferError(unsigned long code, unsigned long secureFailure = 0);

}  // namespace zelvar::platform
