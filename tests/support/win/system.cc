/*
 * Carries out, through Win32 calls, what tests need from the system: links, file attributes and
 * times, locked files, environment variables and redirected standard handles. Helpers that open or
 * change a file first convert its path with osPath and, apart from StdRedirect, return an error
 * naming the operation. Some effects outlast the call: exclusive holds keep a file handle open,
 * and setEnv changes the whole process. StdRedirect undoes its change when destroyed.
 */
#include "tests/support/system.h"

#include <stdlib.h>
#include <windows.h>

#include <thread>

#include "internal/platform/fs.h"
#include "internal/platform/win/os_error.h"
#include "internal/platform/win/path.h"
#include "internal/platform/win/scoped_handle.h"
#include "internal/platform/win/wide.h"

namespace zelvar::test {

using platform::lastError;
using platform::osPath;

Status makeSymlink(const std::string& target, const std::string& link, bool directory) {
  Result<std::wstring> wlink = osPath("symlink", link);
  if (!wlink) return wlink.error();
  // The target is only converted to wide characters, not passed through osPath as the link is.
  // Text that cannot be converted becomes empty.
  std::wstring wtarget = platform::toWide(target).value_or(L"");
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows records in the link itself whether it points to a directory, so the caller must say
  // which.
  if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(wlink->c_str(), wtarget.c_str(), flags)) {
    return lastError("symlink", link);
  }
  // Wine answers success and makes nothing.
  DWORD attrs = GetFileAttributesW(wlink->c_str());
  // The attributes are those of the link, not of its target, so a dangling link passes this check.
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Error("symlink " + link + ": reported made, but not there");
  }
  return {};
}

// Failures come back as the message text in place of "read-only" or "writable".
std::string permissionsOf(const std::string& path) {
  Result<std::wstring> w = osPath("stat", path);
  if (!w) return w.error().message();
  DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("stat", path).message();
  return (attrs & FILE_ATTRIBUTE_READONLY) ? "read-only" : "writable";
}

Status makeReadOnly(const std::string& path) {
  Result<std::wstring> w = osPath("chmod", path);
  if (!w) return w.error();
  DWORD attrs = GetFileAttributesW(w->c_str());
  // The new bit is added to the attributes just read, so that hidden, system and others survive.
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      !SetFileAttributesW(w->c_str(), attrs | FILE_ATTRIBUTE_READONLY)) {
    return lastError("chmod", path);
  }
  return {};
}

Status holdExclusively(const std::string& path) {
  Result<std::wstring> w = osPath("open", path);
  if (!w) return w.error();
  // Share mode 0 makes further attempts to open the file for reading or writing fail while this
  // handle is open.
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return {};  // held until the process ends
}

bool canHoldExclusively() { return true; }

Status holdExclusivelyFor(const std::string& path, int ms) {
  Result<std::wstring> w = osPath("open", path);
  if (!w) return w.error();
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  // The caller gets its answer at once, while the file is still held. The thread copies h and ms
  // because it outlives this call.
  std::thread([h, ms] {
    Sleep(static_cast<DWORD>(ms));
    CloseHandle(h);
  }).detach();
  return {};
}

Status makeFifo(const std::string& path) {
  return Error("mkfifo " + path + ": Windows has no named pipes in directories");
}

Status makeHardLink(const std::string& target, const std::string& link) {
  Result<std::wstring> wt = osPath("link", target);
  if (!wt) return wt.error();
  Result<std::wstring> wl = osPath("link", link);
  if (!wl) return wl.error();
  if (!CreateHardLinkW(wl->c_str(), wt->c_str(), nullptr)) return lastError("link", link);
  return {};
}

Status setModTime(const std::string& path, int64_t ns) {
  Result<std::wstring> w = osPath("utime", path);
  if (!w) return w.error();
  // Backup semantics are needed to open a directory, so this works on those as well as on files.
  platform::ScopedHandle h(CreateFileW(
      w->c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return lastError("utime", path);
  // FILETIME counts 100 ns ticks from 1601, and the constant is the tick count at 1970. One
  // second, 1000000000 ns, becomes 10000000 ticks plus that constant; a remainder below 100 ns is
  // lost.
  int64_t ticks = ns / 100 + 116444736000000000;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  if (!SetFileTime(h.get(), nullptr, nullptr, &ft)) return lastError("utime", path);
  return {};
}

Status setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = platform::toWide(name).value_or(L"");
  std::wstring wvalue = value ? platform::toWide(*value).value_or(L"") : L"";
  // Both the C runtime's copy of the environment and the OS's.
  _wputenv_s(wname.c_str(), wvalue.c_str());
  // Null deletes the variable, while an empty string leaves it present but empty. _wputenv_s
  // removes it in both cases, so this call must come second for an empty value to remain in the
  // OS's copy.
  if (!SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr)) {
    return lastError("setenv", name);
  }
  return {};
}

StdRedirect::StdRedirect(bool output, const std::string& path) : output_(output) {
  Result<std::wstring> w = osPath("open", path);
  if (!w) return;
  HANDLE file = CreateFileW(w->c_str(), output ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            output ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD which = output ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE;
  // The former handle is kept for the destructor to put back. Only the Win32 standard handle
  // changes; C runtime streams already open keep their own.
  saved_ = reinterpret_cast<intptr_t>(GetStdHandle(which));
  file_ = reinterpret_cast<intptr_t>(file);
  ok_ = SetStdHandle(which, file);
  // The destructor does nothing after a failure, so the file is closed here.
  if (!ok_) CloseHandle(file);
}

StdRedirect::~StdRedirect() {
  if (!ok()) return;
  // The old handle goes back first, so that the standard handle never names a closed file.
  SetStdHandle(output_ ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  CloseHandle(reinterpret_cast<HANDLE>(file_));
}

int64_t stdinOffset() {
  LARGE_INTEGER pos{};
  // Moving by zero from the current position changes nothing and reports the offset.
  if (!SetFilePointerEx(GetStdHandle(STD_INPUT_HANDLE), LARGE_INTEGER{}, &pos, FILE_CURRENT)) {
    return -1;
  }
  return pos.QuadPart;
}

std::optional<std::string> faultShim() { return std::nullopt; }

bool runsUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Gives the same answer as runsUnderWine: true under Wine, false on Windows.
bool writesReadOnlyFiles() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string currentDir() {
  wchar_t buf[32768];
  DWORD n = GetCurrentDirectoryW(32768, buf);
  // n excludes the final null. It is 0 on failure, which gives an empty string.
  return platform::toUtf8Lossy(std::wstring_view(buf, n));
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* env = GetEnvironmentStringsW();
  if (env == nullptr) return out;
  for (const wchar_t* p = env; *p != L'\0';) {
    std::wstring_view entry(p);
    out.push_back(platform::toUtf8Lossy(entry));
    // Steps over the entry and its null; an empty entry marks the end of the block.
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(env);
  return out;
}

bool stdoutIsNullDevice() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  // The console is a character device too.
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR &&
         !GetConsoleMode(out, &mode);
}

}  // namespace zelvar::test
