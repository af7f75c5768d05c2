/*
 * Implements the file, environment and standard-stream helpers of the tests with POSIX calls.
 * Operations that can fail mostly return a Status naming the call and its subject; what POSIX
 * lacks, such as exclusive opens, returns a fixed error or false. Environment and stream changes
 * affect the whole process, and StdRedirect undoes its own when destroyed.
 */
#include "tests/support/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/platform/fs.h"
#include "internal/platform/posix/os_error.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace zelvar::test {

using platform::osError;

Status makeSymlink(const std::string& target, const std::string& link, bool) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return osError("symlink", link, errno);
  return {};
}

Status makeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) return osError("mkfifo", path, errno);
  return {};
}

Status makeHardLink(const std::string& target, const std::string& link) {
  if (::link(target.c_str(), link.c_str()) != 0) return osError("link", link, errno);
  return {};
}

Status holdExclusivelyFor(const std::string& path, int) {
  return Error("open " + path + ": POSIX has no exclusive opens");
}

Status makeReadOnly(const std::string& path) {
  if (::chmod(path.c_str(), 0444) != 0) return osError("chmod", path, errno);
  return {};
}

// On failure the error message takes the place of the mode, so a comparison shows the cause. A
// regular file of st_mode 0100644 gives "0644".
std::string permissionsOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno).message();
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

Status holdExclusively(const std::string& path) {
  return Error("open " + path + ": POSIX has no exclusive opens");
}

bool canHoldExclusively() { return false; }

Status setModTime(const std::string& path, int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, but tv_nsec must lie in 0 to 999999999. For ns = -1, sec 0 and
  // rem -1 become -1 and 999999999.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  struct timespec times[2] = {{sec, rem}, {sec, rem}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return osError("utimensat", path, errno);
  return {};
}

Status setEnv(const std::string& name, const std::optional<std::string>& value) {
  // No value removes the variable; an empty string keeps it, set to empty.
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) return osError("setenv", name, errno);
  return {};
}

StdRedirect::StdRedirect(bool output, const std::string& path) : output_(output) {
  // Text buffered so far belongs to the old stdout, so it must leave before the descriptor
  // changes.
  std::fflush(stdout);
  int fd = output ? STDOUT_FILENO : STDIN_FILENO;
  file_ = output ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file_ < 0) return;
  saved_ = ::dup(fd);
  // dup2 does not copy the close-on-exec flag, so children inherit the redirected stream though
  // file_ itself closes on exec.
  ok_ = saved_ >= 0 && ::dup2(static_cast<int>(file_), fd) >= 0;
}

StdRedirect::~StdRedirect() {
  // Flushed before the restore, so that buffered output still reaches the file.
  std::fflush(stdout);
  if (ok_) ::dup2(static_cast<int>(saved_), output_ ? STDOUT_FILENO : STDIN_FILENO);
  if (saved_ >= 0) ::close(static_cast<int>(saved_));
  if (file_ >= 0) ::close(static_cast<int>(file_));
}

// The offset is shared with children that inherited stdin, so it shows how far they read; -1 when
// stdin cannot seek, as with a pipe.
int64_t stdinOffset() { return ::lseek(STDIN_FILENO, 0, SEEK_CUR); }

// Root bypasses the permission bits, so makeReadOnly does not stop its writes.
bool writesReadOnlyFiles() { return ::geteuid() == 0; }

bool runsUnderWine() { return false; }

std::optional<std::string> faultShim() {
  return platform::joinPath(kBuiltProgramsDir, "fault-shim.so");
}

std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool stdoutIsNullDevice() {
  struct stat out, null;
  // Compares device numbers, so it holds however stdout was opened.
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(out.st_mode) && out.st_rdev == null.st_rdev;
}

}  // namespace zelvar::test
