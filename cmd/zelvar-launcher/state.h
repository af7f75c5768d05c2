// The state file ".zelvar-state.json" in the game directory: the installed
// version, the game executable, and a hash cache keyed by relative path.
// Only the main flow touches a state; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/dir.h"

namespace zelvar {

inline constexpr char kStateFileName[] = ".zelvar-state.json";
// A state file larger than this is not read: even a game of a hundred
// thousand files keeps a state far smaller.
inline constexpr size_t kMaxStateFile = 64 << 20;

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

  // The hash text of the file at `rel` in `game`, from the cache when its
  // size and modification time match an entry with a hash, otherwise by
  // reading it, which replaces the entry. Only a regular file is examined,
  // and no link on the way is followed: a link, a pipe or a device counts as
  // a file that cannot be read. Status and read errors come back unchanged
  // and leave the entry alone.
  Result<std::string> localHash(const platform::Dir& game, const std::string& rel);

  // localHash of every path in `rels`, the files examined and hashed by
  // several threads at once: for each path the hash text as `files` now keeps
  // it, or nullopt where localHash would fail. `files` ends as after calling
  // localHash on each in order. The views last until `files` next changes.
  std::vector<std::optional<std::string_view>> localHashes(
      const platform::Dir& game, const std::vector<std::string_view>& rels);

  // Records `hash` under `rel` for the file `name` in `dir` (where `rel`
  // lies), with its current size and modification time, without reading
  // it. An entry that cannot be examined leaves the state as it was.
  void remember(const platform::Dir& dir, std::string_view name, const std::string& rel,
                const std::string& hash);
};

// Writes `bytes`, the encoding of a state, as the state file in `game`: into
// a new ".tmp" companion, whatever stood at that name removed first and
// never written through, then renamed over the state file. Errors come back
// unchanged; the previous state file survives them.
Status writeStateFile(const platform::Dir& game, const std::string& bytes);

// Reads the state file. Never fails: what cannot be read or does not fit is
// left empty. Only a regular file of at most kMaxStateFile bytes is read, so
// a link or a pipe in its place gives the empty state; an "exe" that is no
// path the manifest could give is left empty too.
State loadState(const std::string& gameDir);

// The state decoded from the bytes of a state file, by the same rules.
// Objects and arrays nested deeper than the manifest allows give the empty
// state.
State decodeState(std::string_view json);
// The bytes of the state file for `st`: compact JSON, keys in fixed order,
// file entries in byte order of their paths.
Result<std::string> encodeState(const State& st);

// `gameDir` joined with the relative path `rel` in the OS's form.
std::string gamePath(const std::string& gameDir, std::string_view rel);

}  // namespace zelvar
