// download: the blobs of many files into the temp area, four at a time,
// the largest first, under one progress line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"
#include "internal/platform/dir.h"

namespace zelvar {

// The jobs of a download: the first entry of each distinct sha256 of
// `files`, largest gzSize first (largestFirst: equal sizes in the order of `files`).
std::vector<dist::FileEntry> downloadJobs(const std::vector<dist::FileEntry>& files);

// Removes from the temp area `temp` all that none of `jobs` needs (their
// blobs and index blobs are needed): blobs
// and partial fetches of contents no longer wanted, copies left by a pass
// that stopped, anything else, and whatever is not a regular file: a folder
// at a blob's name would fail every pass.
void tidyTempArea(const platform::Dir& temp, const std::vector<dist::FileEntry>& jobs);

// Fetches every distinct content of `files` into the temp area `temp`
// under its hash text, with fetchBlob, or as a patch of the file at its
// path in `game` (patch.h) where planPatches finds one worth it; tells the
// player "Скачиваю N файлов, X МБ…" first, X counting the bytes that will
// come (index blobs and ranges for a patch). Four workers take the jobs of
// downloadJobs in order, a patch placed by the bytes of its ranges rather
// than its blob's; each job has three attempts, with pauses of 1, 2
// and 3 times timings().retryPauseUnit after the failed ones, each attempt
// going on from where the one before stopped. What the temp area holds
// already is used: a whole blob that passes its size and hash check is not
// fetched again, a partial fetch goes on; everything there that no job
// needs is removed first. Returns after every job has run: the error of the
// first job to fail three times, as "%s: %w" with its path and the last
// error. An attempt that finds the disk full is the last of its job, and
// no job starts after it: its error is returned once the running ones end.
// A patch has the same three attempts, each starting again, and a
// patch that cannot work is fetched whole with three attempts of its own.
// The progress line shows the compressed bytes on disk and received
// against what is to come, which grows when a patch turns into a whole
// fetch, counting what earlier passes left from the first line,
// and the speed of what this run downloads, and ends with a line feed
// before this returns; nothing else may write to the console meanwhile.
// Main thread.
Status download(const std::string& baseURL, const platform::Dir& game, const platform::Dir& temp,
                const std::vector<dist::FileEntry>& files);

}  // namespace zelvar
