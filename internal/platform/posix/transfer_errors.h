// The one place where libcurl's codes become the program's Error: the
// words of transfer_words.h for each code, one table. Its Windows twin is
// win/transfer_errors.h.
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

namespace zelvar::platform {

// "<words> (<code>)" for a transfer that `easy` ended with `code`; a body
// cut short reads kErrUnexpectedEOF, as with every transport. The easy
// handle is asked for what the code alone does not tell: the proxy's answer
// to a tunnel, OpenSSL's verdict on a certificate.
Error transferError(CURL* easy, CURLcode code);

// "<words> (<code>)" for a failure of a multi handle.
Error multiError(CURLMcode code);

}  // namespace zelvar::platform
