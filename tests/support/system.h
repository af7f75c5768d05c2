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
// Takes the write permission away from a file.
Status makeReadOnly(const std::string& path);
// Sets the modification time to `ns` nanoseconds since 1970 (a multiple of
// 100, which every system here can store).
Status setModTime(const std::string& path, int64_t ns);
// Sets, or with nullopt removes, a variable of this process's environment.
Status setEnv(const std::string& name, const std::optional<std::string>& value);

// Whether this process may open files for writing whose write permission is
// taken away: root on POSIX; and, as far as it can tell, any process under
// Wine, which keeps the read-only attribute in Unix permission bits that root
// does not heed.
bool writesReadOnlyFiles();

std::string currentDir();
// This process's environment as "NAME=value" entries.
std::vector<std::string> environment();
// Whether standard output is the null device.
bool stdoutIsNullDevice();

}  // namespace zelvar::test
