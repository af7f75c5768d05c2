// The hash cache: the hash of each game file, kept under its relative path
// with the size and modification time the file had, and believed while they
// hold; and the reading that fills it. The state file carries it from one
// run to the next (state.h). Only the main flow touches a cache; localHashes
// hashes on several threads of its own, without locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/dist/manifest.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"

namespace zelvar {

// One file's hash, valid while its size and modification time hold.
struct HashEntry {
  int64_t size = 0;     // "size"
  int64_t modTime = 0;  // "mtime", nanoseconds since 1970 UTC
  std::string sha256;   // "sha256"
};

// Entries keyed by relative path.
using HashCache = std::map<std::string, HashEntry, std::less<>>;

// The hash text of the file at `rel` in `game` when it holds `size` bytes,
// from `cache` when its size and modification time match an entry with a
// hash, otherwise by reading it, which replaces the entry. A file of another
// size, or one that proves to be so while it is read, cannot hold the content
// wanted: it gives "" without being read (or read further), and its entry
// stays as it was. Only a regular file is examined, and no link on the way
// is followed: a link, a pipe or a device counts as a file that cannot be
// read. Status and read errors come back unchanged and leave the entry alone.
Result<std::string> localHash(HashCache& cache, const platform::Dir& game, const std::string& rel,
                              int64_t size);

// localHash of the path and size of every file in `wanted`, the files
// examined and hashed by several threads at once (forEachParallel): for each
// the hash text as `cache` now keeps it, "" for a file of another size, or
// nullopt where localHash would fail. `cache` ends as after calling localHash
// on each in order. The views last until `cache` next changes.
std::vector<std::optional<std::string_view>> localHashes(HashCache& cache,
                                                         const platform::Dir& game,
                                                         std::span<const dist::FileEntry> wanted);

// Records `hash` under `rel` for the file `name` in `dir` (where `rel` lies),
// with its current size and modification time, without reading it. An entry
// that cannot be examined leaves the cache as it was.
void rememberHash(HashCache& cache, const platform::Dir& dir, std::string_view name,
                  const std::string& rel, const std::string& hash);

// The hash text of the rest of `file` when exactly `size` bytes are left of
// it; "" as soon as it proves longer, or when it ends sooner. Reads at most
// `size` + 1 bytes, whatever the file claims to hold. Read errors come back
// unchanged.
Result<std::string> hashOfSize(platform::File& file, int64_t size);

}  // namespace zelvar
