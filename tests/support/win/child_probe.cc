/*
 * Tells a process's working directory and whether its standard output goes to the null device, by
 * asking Windows directly; paths come back as UTF-8.
 */
#include "tests/support/child_probe.h"

#include <windows.h>

#include <string>

namespace zelvar::test {
namespace {

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

std::string currentDir() {
  // This first count includes the terminating null and the second does not: for C:\ab, 6 and then
  // 5, so the resize drops the null.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  buf.resize(n);
  return narrow(buf);
}

bool stdoutIsNull() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  // The null device is a character device that is not a console.
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR &&
         !GetConsoleMode(out, &mode);
}

}  // namespace zelvar::test
