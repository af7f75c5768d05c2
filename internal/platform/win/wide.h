// UTF-8 <-> UTF-16 at the edge of the Win32 API: the one place where the
// program's text and Windows' wide text are converted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvar::platform {

// UTF-16 of `text`, or nullopt when `text` is not valid UTF-8.
std::optional<std::wstring> toWide(std::string_view text);
// UTF-8 of `text`, or nullopt when it holds an unpaired surrogate.
std::optional<std::string> toUtf8(std::wstring_view text);
// UTF-8 of `text` with U+FFFD for each unpaired surrogate; only for text
// that names nothing on disk (messages, arguments, environment values).
std::string toUtf8Lossy(std::wstring_view text);
// UTF-16 of `text` with U+FFFD for each invalid byte: for the console, and
// for text that names nothing on disk.
std::wstring toWideLossy(std::string_view text);
// The bytes that `text` was widened from with the ANSI code page, where it
// converts back to them exactly; otherwise its characters as Latin-1 bytes,
// or, when one of them lies beyond Latin-1, its UTF-8 with U+FFFD for each
// unpaired surrogate.
std::string ansiBytes(std::wstring_view text);

}  // namespace zelvar::platform
