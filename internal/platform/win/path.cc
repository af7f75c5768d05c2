// Path text in the Windows form: what fs.h offers of it, and the
// extended-length form of path.h.
#include "internal/platform/win/path.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/win/os_error.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {

// Splits, joins and resolves path text by its characters alone, asking the system only for a
// working directory. Control enters at osPath: it widens the UTF-8 text and tries extendedForm,
// and only when that declines a relative path does it put the answer of baseFor in front and try
// again. dirName and baseName first set the volume aside through volumeLength, so that a server or
// share is not taken for a folder. No state is kept here, but the result for a relative path
// depends on the working directory at the time of the call.
const char kPathSeparator = '\\';

namespace {

template <class Char>
bool isSeparator(Char c) {
  return c == Char('\\') || c == Char('/');
}

// Tells the forms apart by their prefix, the longest first, since "\\?\UNC\" also begins like
// "\\?\" and like a share. "\\srv\share\a" gives 11, "\\?\C:\x" gives 6, "C:a" gives 2 and "\a"
// gives 0.
template <class Char>
size_t volumeOf(std::basic_string_view<Char> path) {
  auto elementEnd = [&](size_t pos) {
    while (pos < path.size() && !isSeparator(path[pos])) ++pos;
    return pos;
  };
  auto serverShare = [&](size_t start) {
    size_t server = elementEnd(start);
    // With no separator after the server, the volume ends there: "\\srv" gives 5.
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

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Splits `rest` at separators and appends the resolved elements to `out`,
// which ends with the root (no trailing separator).
void appendElements(std::wstring& out, std::wstring_view rest) {
  std::vector<std::wstring_view> kept;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j])) ++j;
    std::wstring_view element = rest.substr(i, j - i);
    if (element == L"..") {
      // At the root there is nothing to drop, so ".." is ignored.
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != L".") {
      kept.push_back(element);
    }
    // After the last element this is one past the end, which still ends the loop.
    i = j + 1;
  }
  // The root directory needs its backslash: "\\?\C:" without one names the volume itself.
  if (kept.empty()) out += L'\\';
  for (std::wstring_view element : kept) {
    out += L'\\';
    out += element;
  }
}

// The length of the next element of `path` from `pos`, up to a separator.
size_t elementEnd(std::wstring_view path, size_t pos) {
  while (pos < path.size() && !isSeparator(path[pos])) ++pos;
  return pos;
}

bool isDriveAbsolute(std::wstring_view path) {
  return path.size() >= 3 && isDriveLetter(path[0]) && path[1] == L':' && isSeparator(path[2]);
}

bool isDriveRelative(std::wstring_view path) {
  return path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':' && !isDriveAbsolute(path);
}

bool isUncLike(std::wstring_view path) {
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

// The directory a relative path is taken against: the working directory, the
// root of its drive ("\a") or the working directory of another drive ("C:a").
Result<std::wstring> baseFor(std::string_view op, std::string_view original,
                             std::wstring_view path) {
  std::wstring which = L".";
  if (!path.empty() && isSeparator(path[0])) {
    which = L"\\";
  } else if (isDriveRelative(path)) {
    which = std::wstring(path.substr(0, 2));
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(which.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return osError(op, original, GetLastError());
    // On success the count leaves out the NUL, so it is below the buffer's size; otherwise it is
    // the size needed, NUL included. The loop asks again because the directory may have changed in
    // between.
    if (n < buf.size()) {
      buf.resize(n);
      // extendedForm returns a "\\?\" path untouched, so a base in that form would leave ".." in
      // the joined path unresolved.
      return usualForm(buf);
    }
    buf.resize(n);
  }
}

}  // namespace

size_t volumeLength(std::string_view path) { return volumeOf(path); }
size_t volumeLength(std::wstring_view path) { return volumeOf(path); }

std::optional<std::wstring> extendedForm(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\") || path.starts_with(L"\\??\\")) {
    return std::wstring(path);
  }
  std::wstring out;
  if (isDriveAbsolute(path)) {
    out = L"\\\\?\\";
    out += path.substr(0, 2);
    appendElements(out, path.substr(2));
    return out;
  }
  if (!isUncLike(path)) return std::nullopt;
  size_t serverEnd = elementEnd(path, 2);
  size_t shareEnd = serverEnd < path.size() ? elementEnd(path, serverEnd + 1) : serverEnd;
  // Both server and share must be there. "\\srv\share\x" has ends 5 and 11 and passes; "\\srv\"
  // has 5 and 6 and does not.
  if (serverEnd == 2 || shareEnd <= serverEnd + 1) return std::nullopt;
  out = L"\\\\?\\UNC\\";
  out += path.substr(2, serverEnd - 2);
  out += L'\\';
  out += path.substr(serverEnd + 1, shareEnd - serverEnd - 1);
  appendElements(out, path.substr(shareEnd));
  return out;
}

Result<std::wstring> osPath(std::string_view op, std::string_view path) {
  // Cut short at a NUL, the path would name another file.
  if (path.find('\0') != std::string_view::npos) {
    return osError(op, path, ERROR_INVALID_PARAMETER);
  }
  std::optional<std::wstring> wide = toWide(path);
  if (!wide) return osError(op, path, ERROR_NO_UNICODE_TRANSLATION);
  // baseFor would turn empty text into the working directory.
  if (wide->empty()) return osError(op, path, ERROR_PATH_NOT_FOUND);
  if (std::optional<std::wstring> ext = extendedForm(*wide)) return *ext;
  // Left to baseFor, a share path without its share would be taken from the root of the current
  // drive.
  if (isUncLike(*wide)) return osError(op, path, ERROR_BAD_PATHNAME);
  Result<std::wstring> base = baseFor(op, path, *wide);
  if (!base) return base.error();
  std::wstring_view rest = *wide;
  // The base already carries the drive: "C:a" with base "C:\work" becomes "C:\work\a".
  if (isDriveRelative(rest)) rest.remove_prefix(2);
  // Doubled separators, as from base "C:\" and "\a", vanish as empty elements.
  std::optional<std::wstring> ext = extendedForm(*base + L"\\" + std::wstring(rest));
  if (!ext) return osError(op, path, ERROR_BAD_PATHNAME);
  return *ext;
}

std::wstring usualForm(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
  // The length is checked before the characters at 4 and 5 are read.
  if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && isDriveLetter(path[4]) &&
      path[5] == L':') {
    return std::wstring(path.substr(4));
  }
  return std::wstring(path);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

std::string fromSlash(std::string_view path) {
  std::string out(path);
  // Bytes can be replaced singly, since UTF-8 never uses these values inside a longer character.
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
  // The separator is kept here, so "C:\a" gives "C:\" and not "C:", which means the drive's
  // working directory.
  if (pos == 0) return std::string(path.substr(0, volume + 1));
  return std::string(path.substr(0, volume + pos));
}

// A trailing separator leaves an empty name: "C:\a\" gives "", while "C:a" gives "a".
std::string baseName(std::string_view path) {
  std::string_view rest = path.substr(volumeLength(path));
  size_t pos = rest.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? rest : rest.substr(pos + 1));
}

}  // namespace zelvar::platform
