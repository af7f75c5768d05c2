// `diff`: what one release changes against another, and what it costs the
// players: the blobs a launcher on the old release fetches to reach the new
// one, as the launcher decides it (a file is fetched when the file at its
// path has other content; each content once), and a fresh install.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/dist/dist.h"

namespace zelvar::publish {

// What a launcher on the old release downloads for one file.
struct Download {
  int64_t bytes = 0;  // all told
  bool patched = false;
  // Patched: the index blob and the ranges of the blob, in this many
  // requests (neighbouring ranges joined).
  int64_t indexBytes = 0;
  int64_t rangeBytes = 0;
  int64_t ranges = 0;
  // Not patched: why the whole blob ("no index", "the old content's blob
  // is not at hand", ...); "" for an added file.
  std::string whole;
};

struct FileChange {
  std::string path;
  int64_t oldSize = 0;                 // changed, removed
  std::string oldSha256;               // changed, removed
  int64_t size = 0;                    // added, changed
  std::string sha256;                  // added, changed
  int64_t gzSize = 0;                  // added, changed: the blob of the new content
  std::optional<dist::BlobRef> index;  // added, changed: the new entry's
  Download download;                   // added, changed
};

enum class LauncherChange { kNone, kSame, kAdded, kChanged, kRemoved };

struct ReleaseDiff {
  std::vector<FileChange> added, changed, removed;  // each in byte order of path
  LauncherChange launcher = LauncherChange::kNone;
  // The new launcher's blob, fetched by every launcher that differs from
  // it (added or changed); 0 otherwise.
  int64_t launcherGzSize = 0;
  // From the old release to the new, the launcher aside: distinct contents
  // and the sum of their blobs.
  int64_t updateContents = 0;
  int64_t updateBytes = 0;
  // The same by a launcher that patches: each content once, at the least
  // any path that holds it costs (FileChange::download); the files patched.
  int64_t patchedUpdateBytes = 0;
  int64_t patchedFiles = 0;
  // A fresh install of the new release, the launcher aside.
  int64_t freshContents = 0;
  int64_t freshBytes = 0;
};

// Compares two releases. When a manifest lists a path twice, its first
// entry counts. Every file is downloaded whole (see reckonPatches).
ReleaseDiff diffReleases(const dist::Manifest& from, const dist::Manifest& to);

// Adds up d.patchedUpdateBytes and d.patchedFiles from the downloads of
// the files added and changed.
void addUpDownloads(ReleaseDiff& d);

struct DiffSides {
  std::string fromSource, toSource;  // as given on the command line
  const dist::Manifest* from;
  const dist::Manifest* to;
  bool signaturesChecked = false;
};

// "release 7, expires 2027-01-31T12:00:00Z", "no release number, never
// expires".
std::string releaseWords(const dist::Manifest& m);

// "players' files kept: \"saves/**\", \"*.cfg\"", or, without "keep",
// "players' files kept: none (every file the release does not list is
// removed)".
std::string keepWords(const dist::Manifest& m);

// The report for people, one line at a time; paths and versions are quoted
// with non-printable characters escaped.
std::vector<std::string> diffText(const DiffSides& sides, const ReleaseDiff& d);
// The report for scripts: one JSON object (see the usage text).
std::string diffJson(const DiffSides& sides, const ReleaseDiff& d);

}  // namespace zelvar::publish
