// What a launcher that patches large files downloads for a changed file:
// found as the launcher finds it, from the old content and the new file's
// index, both read from blobs at hand in local folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/zelvar-publish/diff.h"
#include "internal/base/result.h"
#include "internal/platform/fs.h"

namespace zelvar::publish {

// The blobs/ folders of the sources given to `diff` that are local: a
// folder made by build (its blobs/), a manifest.signed in one, or a copy in
// its releases/ (the blobs/ beside releases/). URLs have none. Each once,
// in the order given.
std::vector<std::string> localBlobDirs(const std::vector<std::string>& sources);

// Reckons patches, one changed file at a time, on one thread (the search
// itself runs on two). Each old content is unpacked into a temporary folder
// of its own, made on first use and removed with the object.
class PatchReckoner {
 public:
  explicit PatchReckoner(std::vector<std::string> blobDirs) : blobDirs_(std::move(blobDirs)) {}
  ~PatchReckoner();
  PatchReckoner(const PatchReckoner&) = delete;
  PatchReckoner& operator=(const PatchReckoner&) = delete;

  // What a launcher holding the old content of `c` downloads: the index
  // blob and the ranges of the new blob that the plan fetches, when the
  // new entry names an index and both the index blob and the old content's
  // blob are at hand, hold what their entries say, and the index fits the
  // new entry; otherwise the whole blob, and why. Patching that would
  // fetch no less than the whole blob counts as the whole blob.
  Download reckon(const FileChange& c);

 private:
  // The blob named `name` in the first of blobDirs_ that holds it as a
  // regular file (not through a link).
  std::optional<platform::File> openBlob(const std::string& name) const;
  Result<std::string> tempFile();

  std::vector<std::string> blobDirs_;
  std::string tempDir_;
};

// Reckons every changed file of `d` that has an index, and adds up again.
void reckonPatches(ReleaseDiff& d, PatchReckoner& reckoner);

}  // namespace zelvar::publish
