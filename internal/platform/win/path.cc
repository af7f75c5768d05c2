// Path text in the Windows form, without touching the file system.
#include <algorithm>

#include "internal/platform/fs.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {

const char kPathSeparator = '\\';

namespace {

template <class Char>
bool isSeparator(Char c) {
  return c == Char('\\') || c == Char('/');
}

template <class Char>
size_t volumeOf(std::basic_string_view<Char> path) {
  auto elementEnd = [&](size_t pos) {
    while (pos < path.size() && !isSeparator(path[pos])) ++pos;
    return pos;
  };
  auto serverShare = [&](size_t start) {
    size_t server = elementEnd(start);
    return server < path.size() ? elementEnd(server + 1) : server;
  };
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    if (path.size() >= 4 && (path[2] == Char('?') || path[2] == Char('.')) &&
        isSeparator(path[3])) {
      if (path.size() >= 8 && path[4] == Char('U') && path[5] == Char('N') &&
          path[6] == Char('C') && isSeparator(path[7])) {
        return serverShare(8);
      }
      return elementEnd(4);
    }
    return serverShare(2);
  }
  if (path.size() >= 2 && path[1] == Char(':')) {
    Char d = path[0];
    if ((d >= Char('A') && d <= Char('Z')) || (d >= Char('a') && d <= Char('z'))) return 2;
  }
  return 0;
}

}  // namespace

size_t volumeLength(std::string_view path) { return volumeOf(path); }
size_t volumeLength(std::wstring_view path) { return volumeOf(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

std::string fromSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string toSlash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string dirName(std::string_view path) {
  size_t volume = volumeLength(path);
  std::string_view rest = path.substr(volume);
  size_t pos = rest.find_last_of("\\/");
  if (pos == std::string_view::npos) return volume == 0 ? "." : std::string(path.substr(0, volume));
  if (pos == 0) return std::string(path.substr(0, volume + 1));
  return std::string(path.substr(0, volume + pos));
}

std::string baseName(std::string_view path) {
  std::string_view rest = path.substr(volumeLength(path));
  size_t pos = rest.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? rest : rest.substr(pos + 1));
}

}  // namespace zelvar::platform
