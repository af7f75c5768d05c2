// What the tests need of the OS beyond the platform layer: fixtures the
// program itself never makes, and what a child process can tell of itself.
// One implementation per OS (posix/, win/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::test {

// A symbolic link at `link` to the absolute path `target`. Fails where the
// system will not make one (Windows without the privilege; Wine).
Status makeSymlink(const std::string& target, const std::string& link, bool directory);
// A named pipe at `path`, and a second name `link` for the file `target`.
// Fail where the system has no such thing (Windows for pipes in a
// directory; Wine for hard links it cannot make).
Status makeFifo(const std::string& path);
Status makeHardLink(const std::string& target, const std::string& link);
// Opens `path` so that no other handle may share it, and lets it go after
// `ms` milliseconds, as a virus scanner does with a fresh file on Windows.
// Fails where there are no such locks (POSIX).
Status holdExclusivelyFor(const std::string& path, int ms);
// Takes the write permission away from a file.
Status makeReadOnly(const std::string& path);
// What a file allows, as the OS keeps it for the file (every name of it
// alike): its permission bits in octal on POSIX ("0644"), "read-only" or
// "writable" on Windows; the error's text when it cannot be examined.
std::string permissionsOf(const std::string& path);
// Sets the modification time to `ns` nanoseconds since 1970 (a multiple of
// 100, which every system here can store).
Status setModTime(const std::string& path, int64_t ns);
// Opens `path` so that no other handle may share it, as another program
// holding a game file does on Windows; the file stays held until the
// process ends. Fails on systems without such locks (POSIX).
Status holdExclusively(const std::string& path);
bool canHoldExclusively();
// Sets, or with nullopt removes, a variable of this process's environment.
Status setEnv(const std::string& name, const std::optional<std::string>& value);

// The library that, preloaded, kills a launcher at its Nth change to the
// file system (support/posix/fault_shim.c), where the OS can preload one
// (Linux); nullopt elsewhere.
std::optional<std::string> faultShim();

// Whether this is a Windows program running under Wine.
bool runsUnderWine();

// Whether this process may open files for writing whose write permission is
// taken away: root on POSIX; and, as far as it can tell, any process under
// Wine, which keeps the read-only attribute in Unix permission bits that root
// does not heed.
bool writesReadOnlyFiles();

// Points this process's standard input (`output` false) or standard output
// at the file `path` for the guard's lifetime; output creates or truncates it.
class StdRedirect {
 public:
  StdRedirect(bool output, const std::string& path);
  ~StdRedirect();
  StdRedirect(const StdRedirect&) = delete;
  StdRedirect& operator=(const StdRedirect&) = delete;

  bool ok() const { return ok_; }

 private:
  bool output_;
  bool ok_ = false;
  intptr_t saved_ = -1;  // the stream before, to be put back
  intptr_t file_ = -1;   // the file in its place, where it must be closed
};

// How far standard input has been read, when it is a file; -1 otherwise.
int64_t stdinOffset();

std::string currentDir();
// This process's environment as "NAME=value" entries.
std::vector<std::string> environment();
// Whether standard output is the null device.
bool stdoutIsNullDevice();

}  // namespace zelvar::test
