// The update pass: brings the game directory in line with the distribution.
#pragma once

#include <string>

#include "cmd/zelvar-launcher/args.h"
#include "internal/base/result.h"
#include "internal/platform/dir.h"

namespace zelvar {

// Why a pass stops before it downloads anything: the game executable is in
// use. Its error has kind kGameRunning.
inline constexpr char kGameRunning[] = "игра запущена — закрой её и запусти лаунчер снова";

// One complete pass: fetches and verifies the manifest, lets the launcher
// replace itself when the manifest carries another one, downloads and
// installs the files whose content differs, removes stale files and empty
// directories, and saves the state. Returns the manifest's game executable
// (a relative path with "/" separators), or an error, after which the disk
// is left as far as the pass got and the state file is untouched. Prints its
// own messages. When the launcher was replaced and the new one has run, the
// process ends in here. Main flow only.
Result<std::string> update(const std::string& launcherPath, const std::string& gameDir,
                           const Options& opts);

// True when the OS refuses to open the game executable `exe` (relative to
// the game directory `game`) for writing because it is in use: the game is
// running. A file the player may not write, a link, a folder, a pipe or a
// device in its place, or a link on the way to it, is no running game:
// false, and what stands there is met, and told, when it is replaced.
// Nothing waits, whatever stands there.
bool busy(const platform::Dir& game, const std::string& exe);

}  // namespace zelvar
