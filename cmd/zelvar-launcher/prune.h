// Removing what the distribution no longer holds.
#pragma once

#include <string>
#include <vector>

#include "internal/dist/dist.h"
#include "internal/platform/dir.h"

namespace zelvar {

// Removes from the game directory `game` every file that `manifest` does
// not list, compared without regard to letter case, and then every
// directory below it that is left empty, deepest first, so that a chain of
// directories that become empty goes at once. `game` itself stays. Names
// directly in `game` that dist::isReserved belong to the launcher: their
// files are spared, their directories only go when empty.
//
// Everything is examined and removed through directories opened without
// following links, at the moment it is seen: a link anywhere below `game`
// is a file like any other here, removed itself, never followed, and a
// directory swapped for a link meanwhile is never entered. Trees deeper
// than 256 levels are not entered. What cannot be examined or removed is
// passed over silently.
//
// Returns the stale files found, as "/"-separated relative paths spelled as
// on disk, in walk order (a directory's entries in byte order of their
// names), whether or not their removal succeeded.
std::vector<std::string> prune(const platform::Dir& game, const dist::Manifest& manifest);

// The stale files that prune would remove now, found the same way, in the
// same order; nothing is removed.
std::vector<std::string> staleFiles(const platform::Dir& game, const dist::Manifest& manifest);

}  // namespace zelvar
