// Symbolic links for tests of walks that must not follow them.
#pragma once

#include <string>

namespace zelvar::test {

// Makes `link` a symbolic link to `target` (a directory when `isDir`).
// False when the OS or the account does not allow it.
bool makeSymlink(const std::string& target, const std::string& link, bool isDir);

}  // namespace zelvar::test
