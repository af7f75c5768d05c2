/*
 * Looks up, through POSIX calls, the process's working directory and standard output.
 */
#include "tests/support/child_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace zelvar::test {

std::string currentDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

bool stdoutIsNull() {
  struct stat out, null;
  // st_rdev identifies the device itself, whatever path opened it.
  return fstat(STDOUT_FILENO, &out) == 0 && stat("/dev/null", &null) == 0 &&
         S_ISCHR(out.st_mode) && out.st_rdev == null.st_rdev;
}

}  // namespace zelvar::test
