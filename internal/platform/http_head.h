// What the HTTP transports of every OS read off the wire in the same way:
// the status line, header lines and the scheme of a request's URL. For the
// transports in posix/ and win/ only.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/http.h"

namespace zelvar::platform {

// Whether the request URL `url`, which is http:// or https://, is https://
// (the scheme's letters in either case).
bool isHttps(std::string_view url);

// Fills the status and statusText of `response` from the status line `line`
// ("HTTP/1.1 404 Not Found", without its line end): statusText is what
// follows the first space, trailing spaces dropped, and must begin with the
// three digits of the status. Otherwise "malformed HTTP status line %q".
Status parseStatusLine(std::string_view line, HttpResponse& response);

// The header in `line` (without its line end): the name before the first
// colon as it is, the value after it without the spaces and tabs around it;
// nullopt for a line without a colon.
std::optional<HttpHeader> parseHeaderLine(std::string_view line);

}  // namespace zelvar::platform
