// The publisher's words: English throughout, counts with their plurals,
// and the launcher's Russian texts that reach it through borrowed code (the
// HTTP transport's words) put into English. Errors a check of the tool
// raises against what it was given carry ErrorKind::kFault, which decides
// the exit code (see exitCodeOf).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace zelvar::publish {

// The exit codes, as the usage text tells them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFaults = 1;  // faults found, or what was given refused
inline constexpr int kExitUsage = 2;   // a bad command line
inline constexpr int kExitFailed = 3;  // a file or server could not be read or written, or else

// kExitFaults for an error that is or wraps a kFault, kExitFailed for any
// other.
int exitCodeOf(const Error& e);

// An error of kind kFault with the formatted text; a wrapped error's text
// is taken in, not the error itself.
template <class... A>
Error faultf(std::string_view fmt, const A&... args) {
  return Error(format(fmt, args...), ErrorKind::kFault);
}

// "1 file", "2 files", "0 files": `noun` with an "s" unless n is 1.
std::string plural(int64_t n, std::string_view noun);

// `text` with every Russian phrase of the launcher's code that the
// publisher borrows (the HTTP client and transports) put into English. The
// rest is left as it is.
std::string inEnglish(std::string_view text);

// Why the launcher refuses the manifest path `path` (dist::checkPath), in
// English; "" when it takes it.
std::string pathRefusal(std::string_view path);

// An error with the message of `e` inEnglish that wraps `e`, so that its
// kind is still found.
Error inEnglish(const Error& e);

}  // namespace zelvar::publish
