// Replacing the running launcher with the one the manifest names.
#pragma once

#include <string>

#include "cmd/zelvar-launcher/args.h"
#include "internal/base/result.h"
#include "internal/dist/dist.h"

namespace zelvar {

// Set for a launcher that a self-replacement restarted, so that it does not
// replace itself again in that run.
inline constexpr char kLauncherUpdatedVar[] = "ZELVAR_LAUNCHER_UPDATED";

// Downloads `launcher` beside the running executable at `launcherPath`
// (".new"), swaps the two (the old one becomes ".old"; on POSIX the
// launcher path is never empty meanwhile), runs
// the new launcher with this process's arguments and the restart marker in
// its environment, and ends the process with its exit code. Returns only
// when something fails; the files are then as the failing step left them.
// Of `opts` only updateURL is used. Main flow only.
Status selfUpdate(const std::string& launcherPath, const Options& opts,
                  const dist::FileEntry& launcher);

// Runs selfUpdate when `manifest` names a launcher whose hash text differs
// from the running executable's at `launcherPath`, unless this launcher is
// itself the one just restarted (kLauncherUpdatedVar set, not empty). Comes
// back only when there was nothing to do or the replacement failed, which
// it tells the player; true when a replacement was tried. Main flow only.
bool checkLauncher(const std::string& launcherPath, const Options& opts,
                   const dist::Manifest& manifest);

}  // namespace zelvar
