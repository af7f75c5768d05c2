// What a test child program can find out about how it was started.
#pragma once

#include <string>

namespace zelvar::test {

// The working directory, in the OS's form.
std::string currentDir();
// True when standard output is the null device.
bool stdoutIsNull();

}  // namespace zelvar::test
