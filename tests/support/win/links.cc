/*
 * Makes symbolic links on Windows from UTF-8 paths, which are widened first because the system
 * call takes UTF-16.
 */
#include <windows.h>

#include <string>

#include "tests/support/links.h"

namespace zelvar::test {
namespace {

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

bool makeSymlink(const std::string& target, const std::string& link, bool isDir) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows stores in the link itself whether it stands for a directory, so the caller must say
  // which.
  if (isDir) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  return CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(), flags) != 0;
}

}  // namespace zelvar::test
