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

namespace zelvar {

inline constexpr char kStateFileName[] = ".zelvar-state.json";

// One file's cached hash, valid while its size and modification time hold.
struct cached {
  int64_t Size = 0;     // "size"
  int64_t ModTime = 0;  // "mtime", nanoseconds since 1970 UTC
  std::string SHA256;   // "sha256"
};

struct state {
  std::string Version;                               // "version"; empty when unknown
  std::string Exe;                                   // "exe": the game executable
  std::map<std::string, cached, std::less<>> Files;  // "files", keyed by relative path

  // Writes the state through a ".tmp" companion and a rename. Write and
  // rename errors come back unchanged; the previous file survives both.
  Status save(const std::string& gameDir) const;

  // The hash text of the file at `rel`, from the cache when its size and
  // modification time match an entry with a hash, otherwise by reading it,
  // which replaces the entry. Status and read errors come back unchanged and
  // leave the entry alone.
  Result<std::string> localHash(const std::string& gameDir, const std::string& rel);

  // localHash of every path in `rels`, the files examined and hashed by
  // several threads at once: for each path the hash text as Files now keeps
  // it, or nullopt where localHash would fail. Files ends as after calling
  // localHash on each in order. The views last until Files next changes.
  std::vector<std::optional<std::string_view>> localHashes(
      const std::string& gameDir, const std::vector<std::string_view>& rels);

  // Records `hash` for the file at `rel` with its current size and
  // modification time, without reading it. A file that cannot be examined
  // leaves the state as it was.
  void remember(const std::string& gameDir, const std::string& rel, const std::string& hash);
};

// Writes `bytes`, the encoding of a state, as the state file: through a
// ".tmp" companion and a rename, as state::save does.
Status writeStateFile(const std::string& gameDir, const std::string& bytes);

// Reads the state file. Never fails: what cannot be read or does not fit
// is left empty.
state loadState(const std::string& gameDir);

// The state decoded from the bytes of a state file, by the same rules.
state decodeState(std::string_view json);
// The bytes of the state file for `st`: compact JSON, keys in fixed order,
// file entries in byte order of their paths.
Result<std::string> encodeState(const state& st);

// The SHA-256 of the file at `path` as 64 lower-case hexadecimal digits.
Result<std::string> hashFile(const std::string& path);

// `gameDir` joined with the relative path `rel` in the OS's form.
std::string gamePath(const std::string& gameDir, std::string_view rel);

}  // namespace zelvar
