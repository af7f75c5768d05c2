// The update pass: brings the game directory in line with the distribution.
#pragma once

#include <string>

#include "cmd/zelvar-launcher/args.h"
#include "internal/base/result.h"

namespace zelvar {

// One complete pass. Returns the manifest's game executable (a relative path
// with "/" separators), or an error. Prints its own progress messages. When
// it replaces the launcher, the process ends inside it.
Result<std::string> update(const std::string& launcherPath, const std::string& gameDir,
                           const options& opts);

}  // namespace zelvar
