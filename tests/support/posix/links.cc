/*
 * Makes a symbolic link, reporting only success or failure; the third argument is ignored.
 */
#include <unistd.h>

#include "tests/support/links.h"

namespace zelvar::test {

bool makeSymlink(const std::string& target, const std::string& link, bool) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

}  // namespace zelvar::test
