#include "internal/platform/win/os_error.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "internal/platform/file_words.h"
#include "internal/platform/transfer_words.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {
namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

struct Sorted {
  ErrorKind kind;
  const char* why;  // nullptr: the system's own text
};

// The kind a caller branches on, and the player's words where the program
// has its own.
Sorted sortOut(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {ErrorKind::kNotFound, words::kNotFound};
    case ERROR_INVALID_NAME:
      // No file can have it, so none is there.
      return {ErrorKind::kNotFound, words::kBadName};
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return {ErrorKind::kInUse, words::kInUse};
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return {ErrorKind::kNoAccess, words::kNoAccess};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {ErrorKind::kDiskFull, words::kDiskFull};
    case kErrorDiskQuotaExceeded:
      return {ErrorKind::kDiskFull, words::kQuota};
    case ERROR_DIRECTORY:
      return {ErrorKind::kOther, words::kNotAFolder};
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_UNICODE_TRANSLATION:
      return {ErrorKind::kBadName, words::kBadName};
    case ERROR_FILENAME_EXCED_RANGE:
      return {ErrorKind::kBadName, words::kNameTooLong};
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return {ErrorKind::kOther, words::kExists};
    case ERROR_DIR_NOT_EMPTY:
      return {ErrorKind::kOther, words::kNotEmpty};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {ErrorKind::kOther, words::kOutOfMemory};
    default:
      return {ErrorKind::kOther, nullptr};
  }
}

}  // namespace

// The system's message for `code` in the user's language, without its
// closing full stop; "" when it has none. WinHTTP keeps the texts of its own
// codes in its module.
std::string systemText(unsigned long code) {
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return toUtf8Lossy(text);
}

Error osError(std::string_view op, std::string_view path, unsigned long code) {
  Sorted s = sortOut(code);
  std::string why;
  if (words::english() || s.why == nullptr) {
    why = systemText(code);
    if (why.empty()) why = words::english() ? "error " + std::to_string(code) : words::kSystem;
  } else {
    why = s.why;
  }
  if (!words::english()) why += " (" + std::to_string(code) + ")";
  return Error(words::fileMessage(op, path, why), s.kind, static_cast<int>(code));
}

Error osError(std::string_view op, unsigned long code) { return osError(op, "", code); }

Error lastError(std::string_view op, std::string_view path) {
  return osError(op, path, GetLastError());
}

}  // namespace zelvar::platform
