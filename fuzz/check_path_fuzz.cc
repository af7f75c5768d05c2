// checkPath against a plain reading of its rule: a path is invalid when it is
// empty, starts with "/", holds "\" or ":", differs from its lexically
// cleaned form, is ".." or starts with "../"; otherwise reserved when it
// starts with ".zelvar-". checkPath decides by path elements instead; the two
// must agree on every input, messages included.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/dist/dist.h"

namespace {

// Lexical cleaning of a "/"-separated path.
std::string clean(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool invalid(std::string_view path) {
  return path.empty() || path[0] == '/' || path.find_first_of("\\:") != std::string_view::npos ||
         clean(path) != path || path == ".." || path.starts_with("../");
}

// The reserved prefix in any mix of ASCII letter case.
bool reserved(std::string_view path) {
  std::string head(path.substr(0, 8));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == ".zelvar-";
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const zelvar::Status status = zelvar::dist::checkPath(path);
  if (invalid(path)) {
    require(!status &&
            status.error().message() == "недопустимый путь в манифесте: " + zelvar::quote(path));
  } else if (reserved(path)) {
    require(!status &&
            status.error().message() == "служебный путь в манифесте: " + zelvar::quote(path));
  } else {
    require(static_cast<bool>(status));
  }
  return 0;
}
