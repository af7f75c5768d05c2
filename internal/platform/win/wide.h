// UTF-8 <-> UTF-16 at the edge of the Win32 API, and the extended-length
// path form in which every path crosses to the OS.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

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

// The extended-length form ("\\?\C:\..." or "\\?\UNC\server\share\...") of
// an absolute path in the usual form, "/" and "\" both taken as separators:
// empty, "." and ".." elements resolved by the text alone (".." stops at the
// root), everything else kept as it is, trailing dots and spaces and device
// names included. A path already in the "\\?\" or "\\.\" form is returned
// unchanged. nullopt when `path` is not absolute ("a", "\a", "C:a").
std::optional<std::wstring> extendedForm(std::wstring_view path);

// `path` (UTF-8, relative paths taken against the working directory) in the
// extended-length form. Refused with an error "<op> <path>: ..." when it
// holds a NUL byte or invalid UTF-8.
Result<std::wstring> osPath(std::string_view op, std::string_view path);

// The length of the volume at the start of `path`: "C:", "\\srv\share",
// "\\?\C:", "\\?\UNC\srv\share", "\\.\device"; 0 when there is none.
size_t volumeLength(std::string_view path);
size_t volumeLength(std::wstring_view path);

// The usual form of an extended-length path: "\\?\C:\x" -> "C:\x",
// "\\?\UNC\srv\share\x" -> "\\srv\share\x"; other text unchanged.
std::wstring usualForm(std::wstring_view path);

}  // namespace zelvar::platform
