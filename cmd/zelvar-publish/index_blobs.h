// Index blobs: what lets a launcher that holds an old copy of a large file
// fetch only the parts of the new content it lacks (internal/delta). The
// index of a file's blob is published as a blob of its own, named by its
// hash like every blob, and the file's manifest entry names it ("index"),
// so that the signature covers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zelvar-publish/game_tree.h"
#include "internal/base/result.h"
#include "internal/delta/index.h"
#include "internal/dist/manifest.h"
#include "internal/platform/dir.h"

namespace zelvar::publish {

class Progress;

// Whether a file of `size` bytes gets an index when files from `indexFrom`
// bytes up do: never an empty one.
inline bool wantsIndex(int64_t size, int64_t indexFrom) { return size > 0 && size >= indexFrom; }

struct IndexJob {
  const SourceFile* file;  // its content, hashed, whose blob is written
  int64_t gzSize = 0;      // of that blob
  // Set when written: the index blob. Stays empty when no index fits within
  // 1 % of the blob (delta::buildIndex).
  std::optional<dist::BlobRef> index;
};

struct IndexCounts {
  int64_t blobsWritten = 0;
  int64_t blobsKept = 0;  // already in blobs/, proven
  int64_t bytesWritten = 0;
};

// Makes the index of the blob of every job in `blobDir` (opened there as a
// regular file, never through a link, and read once), and writes each
// distinct index as a blob of its own, to a temporary name renamed into
// place, unless one is there already that is proven to hold it
// (provenBlobSize). The same bytes whatever `jobs`. Runs on `jobs` threads;
// progress counts files and blob bytes. Errors: "making the index of PATH:
// ...", "writing the index blob of PATH: ...".
Status writeIndexBlobs(const platform::Dir& blobDir, std::vector<IndexJob>& work, int jobs,
                       Progress& progress, IndexCounts& counts);

// Why `bytes`, the content of the index blob that `entry` names, is of no
// use for it: "it is no index: ..." (parseIndex's error), "it describes
// N bytes of content, but the file has M", "it describes a blob of N
// bytes, but the file's blob has M". nullopt when it parses and fits. On
// success `index`, when given, receives it.
std::optional<std::string> indexMisfit(std::string_view bytes, const dist::FileEntry& entry,
                                       delta::Index* index = nullptr);

// Whether the size an entry gives its index is within the share of the
// blob an index may take, so that reading it costs little memory.
bool indexSizeFits(const dist::BlobRef& index, const dist::FileEntry& entry);

}  // namespace zelvar::publish
