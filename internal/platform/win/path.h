// Paths as Windows takes them: the extended-length form in which every path
// crosses to the OS, and the volume at the start of a path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelvar::platform {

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
