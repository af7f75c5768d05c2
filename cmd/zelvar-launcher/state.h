// The state file ".zelvar-state.json" in the game directory: the installed
// version, the game executable, the release number, and the hash cache
// (hash_cache.h); its format (decodeState, encodeState) and its reading and
// writing. Only the main flow touches a state; nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/zelvar-launcher/hash_cache.h"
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

struct State {
  std::string version;  // "version"; empty when unknown
  std::string exe;      // "exe": the game executable
  HashCache files;      // "files"
  // "release": the highest release number of a manifest this launcher has
  // verified; a manifest below it is an old one served again.
  std::optional<int64_t> release;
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

// `gameDir` joined with the relative path `rel` in the OS's form.
std::string gamePath(const std::string& gameDir, std::string_view rel);

}  // namespace zelvar
