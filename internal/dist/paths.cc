// Path rules for the manifest's relative paths.
//
// A path passes when it is "." alone, or non-empty, free of "\" and ":", and
// every "/"-separated element is non-empty and neither "." nor "..". That is
// the same as asking that the path be relative, free of "\" and ":", equal to
// its lexically cleaned form and not climbing out with a leading "..": a
// cleaned path has no empty, "." or ".." elements except for a leading run of
// ".." and the lone ".", and the remaining conditions rule those out.
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/dist.h"

namespace zelvar::dist {
namespace {

bool validPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.find_first_of("\\:") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool isReserved(std::string_view path) { return startsWithFoldASCII(path, kReservedPrefix); }

Status checkPath(std::string_view path) {
  if (!validPath(path)) return errorf("недопустимый путь в манифесте: %q", path);
  if (isReserved(path)) return errorf("служебный путь в манифесте: %q", path);
  return {};
}

}  // namespace zelvar::dist
