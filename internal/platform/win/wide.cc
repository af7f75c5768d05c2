#include "internal/platform/win/wide.h"

#include <windows.h>

#include <vector>

#include "internal/base/text.h"
#include "internal/platform/win/os_error.h"

namespace zelvar::platform {
namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void appendUtf16(std::wstring& out, char32_t r) {
  if (r < 0x10000) {
    out += static_cast<wchar_t>(r);
  } else {
    r -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (r >> 10));
    out += static_cast<wchar_t>(0xDC00 + (r & 0x3FF));
  }
}

// Converts to UTF-8; an unpaired surrogate gives U+FFFD, or nullopt when
// `strict` is set.
std::optional<std::string> narrow(std::wstring_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t r = text[i];
    if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      r = 0x10000 + ((r - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (isHighSurrogate(text[i]) || isLowSurrogate(text[i])) {
      if (strict) return std::nullopt;
      r = 0xFFFD;
    }
    appendRune(out, r);
  }
  return out;
}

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
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != L".") {
      kept.push_back(element);
    }
    i = j + 1;
  }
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
    if (n < buf.size()) {
      buf.resize(n);
      return usualForm(buf);
    }
    buf.resize(n);
  }
}

}  // namespace

std::optional<std::wstring> toWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decodeRune(text);
    if (!r.valid) return std::nullopt;
    appendUtf16(out, r.value);
    text.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::wstring toWideLossy(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    Rune r = decodeRune(text);
    appendUtf16(out, r.value);
    text.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

std::optional<std::string> toUtf8(std::wstring_view text) { return narrow(text, true); }

std::string ansiBytes(std::wstring_view text) {
  if (text.empty()) return {};
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
  if (n > 0 && !lossy) {
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n, nullptr, &lossy);
    return out;
  }
  std::string out;
  for (wchar_t c : text) {
    if (c > 0xFF) return toUtf8Lossy(text);
    out += static_cast<char>(c);
  }
  return out;
}

std::string toUtf8Lossy(std::wstring_view text) { return *narrow(text, false); }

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
  if (wide->empty()) return osError(op, path, ERROR_PATH_NOT_FOUND);
  if (std::optional<std::wstring> ext = extendedForm(*wide)) return *ext;
  if (isUncLike(*wide)) return osError(op, path, ERROR_BAD_PATHNAME);
  Result<std::wstring> base = baseFor(op, path, *wide);
  if (!base) return base.error();
  std::wstring_view rest = *wide;
  if (isDriveRelative(rest)) rest.remove_prefix(2);
  std::optional<std::wstring> ext = extendedForm(*base + L"\\" + std::wstring(rest));
  if (!ext) return osError(op, path, ERROR_BAD_PATHNAME);
  return *ext;
}

std::wstring usualForm(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
  if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && isDriveLetter(path[4]) &&
      path[5] == L':') {
    return std::wstring(path.substr(4));
  }
  return std::wstring(path);
}

}  // namespace zelvar::platform
