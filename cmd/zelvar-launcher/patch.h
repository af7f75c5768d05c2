// Patching: a large file fetched as the parts of its new content that the
// file at its path lacks (internal/delta), instead of its whole blob.
//
// A file entry that names an index (dist::FileEntry::index) can be
// patched. Before the download, planPatches fetches the indexes of those
// files to be fetched whose path holds a regular file, searches each old
// file for the blocks of the new content and plans the ranges of the blob
// that cover the rest; during it, fetchPatch fetches those ranges and
// rebuilds the new content in the temp area, where it then stands as a
// fetched blob would. Anything that does not fit (an index that fails its
// hash or lies about the file, a server that serves no ranges, a range or
// a block that fails its check) makes the file be fetched whole: patching
// never changes what is installed, only what is downloaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/delta/index.h"
#include "internal/delta/plan.h"
#include "internal/dist/dist.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"

namespace zelvar {

// How a file is patched: its index, the plan, and the old file it copies
// from, held open from the search to the rebuild.
struct Patch {
  delta::Index index;
  delta::Plan plan;
  platform::File old;
  int64_t indexGzSize = 0;  // the index's blob, fetched while planning
};

// The patches of a download, by the hash text of the content they make.
using Patches = std::map<std::string, Patch, std::less<>>;

// What planning fetched, beside the patches: the compressed bytes of every
// index blob the temp area holds for the jobs (counted as downloaded
// bytes), and the jobs planned.
struct PatchPlanning {
  Patches patches;
  int64_t indexBytes = 0;
};

// Plans the patches of `jobs` (downloadJobs' list): for each job whose
// entry names an index, whose path in `game` holds a regular file (reached
// without following links) and whose blob the temp area does not hold yet,
// whole or as a partial fetch to go on from, the index blob is fetched
// into `temp` under its hash text (kept for the next pass) and checked, the
// old file searched on every core, and the ranges planned. A job is
// patched only when its ranges come to less than nine tenths of its blob.
// Every failure here only means that the job is fetched whole: nothing is
// reported. `received` counts the compressed bytes that arrive. Main
// thread; fetches the indexes four at a time.
PatchPlanning planPatches(const std::string& baseURL, const platform::Dir& game,
                          const platform::Dir& temp, const std::vector<dist::FileEntry>& jobs,
                          std::atomic<int64_t>& received);

struct PatchResult {
  Status status;
  // The patch cannot work (the server serves no ranges or answers
  // otherwise than asked, the data fails a check): fetch the file whole.
  // False after a failure of the transfer, which trying again may mend.
  bool wholeInstead = false;
};

// Fetches the ranges of `patch` from the blob of `file` at `baseURL` and
// rebuilds the content into `temp`: to a new file `file.sha256` +
// kPartSuffix, checked whole (size and SHA-256) and renamed to
// `file.sha256`. Every range is its own request, bound to the validator
// the first one got (If-Range), under the stall watchdog of a blob fetch.
// `bytesHeld` and `received` count the compressed bytes as they arrive;
// after a failure nothing of the attempt stays on disk, and `bytesHeld`
// no longer counts it. Any thread; one call per patch at a time.
PatchResult fetchPatch(const std::string& baseURL, const dist::FileEntry& file, Patch& patch,
                       const platform::Dir& temp, std::atomic<int64_t>& bytesHeld,
                       std::atomic<int64_t>& received);

}  // namespace zelvar
