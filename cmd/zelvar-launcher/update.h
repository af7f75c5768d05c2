// The update pass: brings the game directory in line with the distribution.
#pragma once

#include <string>

#include "cmd/zelvar-launcher/args.h"
#include "internal/base/result.h"

namespace zelvar {

// One complete pass: fetches and verifies the manifest, lets the launcher
// replace itself when the manifest carries another one, downloads and
// installs the files whose content differs, removes stale files and empty
// directories, and saves the state. Returns the manifest's game executable
// (a relative path with "/" separators), or an error, after which the disk
// is left as far as the pass got and the state file is untouched. Prints its
// own messages. When the launcher was replaced and the new one has run, the
// process ends in here. Main flow only.
Result<std::string> update(const std::string& launcherPath, const std::string& gameDir,
                           const options& opts);

// True when the game executable `exe` (relative to `gameDir`) cannot be
// opened for writing for any reason other than its absence: it is running,
// read-only or inaccessible.
bool busy(const std::string& gameDir, const std::string& exe);

// Copies the content of `source` to `destination`, created or truncated as
// an ordinary writable file. Timestamps and attributes are not copied.
Status copyFile(const std::string& source, const std::string& destination);

}  // namespace zelvar
