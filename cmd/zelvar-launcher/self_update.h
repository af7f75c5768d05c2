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
                  const dist::File& launcher);

}  // namespace zelvar
