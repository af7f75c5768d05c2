// The state file ".zelvar-state.json" in the game directory: the installed
// version, the game executable, and a hash cache keyed by relative path.
// Only the main flow touches a state; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"
#include "internal/platform/dir.h"

namespace zelvar {

// The state keeps an entry only for a path that a manifest lists, and a
// manifest of at most dist::kManifestLimit bytes lists at most this many:
// the shortest entry that names a path, {"path":"a","sha256":"<64 digits>"}
// and the comma after it, takes 89 bytes. A state file holding more has been
// made by someone else, and the entries past it are not kept.
inline constexpr size_t kMaxStateEntries = (dist::kManifestLimit + 1) / 89;
// A state file larger than this is not read. The state writes an entry in at
// most 50 bytes more than the shortest manifest entry for its path: two
// numbers of up to 20 characters and their keys, while the manifest's "path"
// and "sha256" keys weigh against the state's quotes and braces; a path, the
// version and "exe" take no more bytes than the manifest's text of them,
// and "release" with its number fits in the few bytes left for the keys.
// So no state the launcher wrote exceeds the manifest limit by more than
// 50 bytes an entry, and a few for its own keys: about 12.5 MiB.
inline constexpr size_t kMaxStateFile = dist::kManifestLimit + kMaxStateEntries * 50 + 64;

// One file's cached hash, valid while its size and modification time hold.
struct Cached {
  int64_t size = 0;     // "size"
  int64_t modTime = 0;  // "mtime", nanoseconds since 1970 UTC
  std::string sha256;   // "sha256"
};

struct State {
  std::string version;                               // "version"; empty when unknown
  std::string exe;                                   // "exe": the game executable
  std::map<std::string, Cached, std::less<>> files;  // "files", keyed by relative path
  // "release": the highest release number of a manifest this launcher has
  // verified; a manifest below it is an old one served again.
  std::optional<int64_t> release;

  // The hash text of the file at `rel` in `game` when it holds `size` bytes,
  // from the cache when its size and modification time match an entry with
  // a hash, otherwise by reading it, which replaces the entry. A file of
  // another size, or one that proves to be so while it is read, cannot hold
  // the content wanted: it gives "" without being read (or read further),
  // and its entry stays as it was. Only a regular file is examined, and no
  // link on the way is followed: a link, a pipe or a device counts as a file
  // that cannot be read. Status and read errors come back unchanged and
  // leave the entry alone.
  Result<std::string> localHash(const platform::Dir& game, const std::string& rel, int64_t size);

  // localHash of the path and size of every file in `wanted`, the files
  // examined and hashed by several threads at once: for each the hash text as
  // `files` now keeps it, "" for a file of another size, or nullopt where
  // localHash would fail. `files` ends as after calling localHash on each in
  // order. The views last until `files` next changes.
  std::vector<std::optional<std::string_view>> localHashes(const platform::Dir& game,
                                                           std::span<const dist::File> wanted);

  // Records `hash` under `rel` for the file `name` in `dir` (where `rel`
  // lies), with its current size and modification time, without reading
  // it. An entry that cannot be examined leaves the state as it was.
  void remember(const platform::Dir& dir, std::string_view name, const std::string& rel,
                const std::string& hash);
};

// Writes `bytes`, the encoding of a state, as the state file in `game`: into
// a new ".tmp" companion, whatever stood at that name removed first and
// never written through, which is waited for on the disk, then renamed over
// the state file, and that waited for too. Errors come back unchanged; the
// previous state file survives them.
Status writeStateFile(const platform::Dir& game, const std::string& bytes);

// Whether the state file in `game` is a regular file that holds exactly
// `bytes`: then writing them again would change nothing. Reads no more than
// their length.
bool stateFileHolds(const platform::Dir& game, std::string_view bytes);

// Reads the state file. Never fails: what cannot be read or does not fit is
// left empty. Only a regular file of at most kMaxStateFile bytes is read, so
// a link or a pipe in its place gives the empty state, and a larger file
// costs nothing; an "exe" that is no path the manifest could give is left
// empty too.
State loadState(const std::string& gameDir);

// The state decoded from the bytes of a state file, by the same rules.
// Objects and arrays nested deeper than the manifest allows give the empty
// state; of "files", the first kMaxStateEntries paths are kept.
State decodeState(std::string_view json);
// The bytes of the state file for `st`: compact JSON, keys in fixed order,
// file entries in byte order of their paths.
Result<std::string> encodeState(const State& st);

// The hash text of the rest of `file` when exactly `size` bytes are left of
// it; "" as soon as it proves longer, or when it ends sooner. Reads at most
// `size` + 1 bytes, whatever the file claims to hold. Read errors come back
// unchanged.
Result<std::string> hashOfSize(platform::File& file, int64_t size);

// `gameDir` joined with the relative path `rel` in the OS's form.
std::string gamePath(const std::string& gameDir, std::string_view rel);

}  // namespace zelvar
