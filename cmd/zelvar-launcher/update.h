// The update pass: brings the game directory in line with the distribution.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zelvar-launcher/args.h"
#include "internal/base/result.h"
#include "internal/dist/manifest.h"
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

// What a pass fetches: the files of the manifest, in its order, whose
// content the game directory lacks, and the compressed bytes to download
// for them.
struct FetchPlan {
  std::vector<dist::FileEntry> files;
  // Each distinct content counted once, however many files share it; the
  // sum wraps as a signed one would (the manifest's sizes are its word).
  int64_t gzBytes = 0;
};

// The plan for the manifest's `files` given `localHashes`, one for each
// (localHashes: the hash text of the file there, "" for a file of another
// size, nullopt for one that could not be read): a file is fetched unless
// its local hash is its sha256. A missing hash counts as nullopt.
FetchPlan planFetch(std::span<const dist::FileEntry> files,
                    std::span<const std::optional<std::string_view>> localHashes);

// True when the OS refuses to open the game executable `exe` (relative to
// the game directory `game`) for writing because it is in use: the game is
// running. A file the player may not write, a link, a folder, a pipe or a
// device in its place, or a link on the way to it, is no running game:
// false, and what stands there is met, and told, when it is replaced.
// Nothing waits, whatever stands there.
bool gameInUse(const platform::Dir& game, const std::string& exe);

}  // namespace zelvar
