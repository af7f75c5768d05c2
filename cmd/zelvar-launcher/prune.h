// Finding and removing what the distribution no longer holds.
#pragma once

#include <string>
#include <vector>

#include "internal/dist/dist.h"

namespace zelvar {

// Names with this prefix directly inside the game directory belong to the
// launcher itself.
inline constexpr char kReservedPrefix[] = ".zelvar-";

// Files under `gameDir` that `manifest` does not list, compared without
// regard to letter case, as "/"-separated relative paths spelled as on disk,
// in walk order. Reserved top-level names are left out, and reserved
// directories are not entered. Symbolic links count as files and are never
// followed. Never fails: what cannot be examined is passed over.
std::vector<std::string> extraFiles(const std::string& gameDir, const dist::Manifest& manifest);

// Removes every empty directory below `gameDir`, deepest first, so that a
// chain of directories that become empty goes in one call. `gameDir`
// itself stays. Failures are ignored.
void removeEmptyDirs(const std::string& gameDir);

}  // namespace zelvar
