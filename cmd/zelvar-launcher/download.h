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

// Removes from the temp area `temp` all that none of `jobs` needs: blobs
// and partial fetches of contents no longer wanted, copies left by a pass
// that stopped, anything else, and whatever is not a regular file: a folder
// at a blob's name would fail every pass.
void tidyTempArea(const platform::Dir& temp, const std::vector<dist::FileEntry>& jobs);

// Fetches every distinct content of `files` into the temp area `temp`
// under its hash text, with fetchBlob: four workers take the jobs of
// downloadJobs in order; each job has three attempts, with pauses of 1, 2
// and 3 times timings().retryPauseUnit after the failed ones, each attempt
// going on from where the one before stopped. What the temp area holds
// already is used: a whole blob that passes its size and hash check is not
// fetched again, a partial fetch goes on; everything there that no job
// needs is removed first. Returns after every job has run: the error of the
// first job to fail three times, as "%s: %w" with its path and the last
// error. The progress line shows the compressed bytes on disk and received
// against `total`, counting what earlier passes left from the first line,
// and the speed of what this run downloads, and ends with a line feed
// before this returns; nothing else may write to the console meanwhile.
// Main thread.
Status download(const std::string& baseURL, const platform::Dir& temp,
                const std::vector<dist::FileEntry>& files, int64_t total);

}  // namespace zelvar
