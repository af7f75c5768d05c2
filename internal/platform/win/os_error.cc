#include "internal/platform/win/os_error.h"

#include <windows.h>

#include <string>

#include "internal/platform/win/wide.h"

namespace zelvar::platform {
namespace {

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return toUtf8Lossy(text);
}

}  // namespace

Error osError(std::string_view op, std::string_view path, unsigned long code) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += systemText(code);
  ErrorKind kind =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME
          ? ErrorKind::kNotFound
          : ErrorKind::kOther;
  return Error(std::move(message), kind, static_cast<int>(code));
}

Error osError(std::string_view op, unsigned long code) { return osError(op, "", code); }

Error lastError(std::string_view op, std::string_view path) {
  return osError(op, path, GetLastError());
}

}  // namespace zelvar::platform
