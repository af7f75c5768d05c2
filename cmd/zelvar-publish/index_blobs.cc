/*
 * Builds an index for each file blob, stores the distinct ones as blobs in the same folder, and
 * judges whether index bytes belong to a manifest entry. writeIndexBlobs makes all indexes in
 * memory in parallel, groups them by hash on one thread, then places one blob per hash in
 * parallel. The file blobs must already be in blobDir. Results go into `work` and `counts` only
 * after both parallel passes have succeeded, though blobs placed before a failure stay on disk.
 */
#include "cmd/zelvar-publish/index_blobs.h"

#include <map>
#include <optional>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/progress.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/parallel.h"
#include "internal/delta/build.h"
#include "internal/delta/random_reader.h"
#include "internal/dist/disk_names.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

// The index of the blob of `job`, or nullopt when none fits.
Result<std::optional<std::string>> indexOf(const platform::Dir& blobDir, const IndexJob& job) {
  // Blobs are named after the hash text in the file's record, so the file must have been hashed
  // before.
  Result<platform::File> blob = blobDir.openRegular(blobName(job.file->sha256));
  if (!blob) return blob.error();
  delta::FileReader reader(*blob);
  return delta::buildIndex(reader, job.gzSize, job.file->size);
}

std::string sha256Of(std::string_view bytes) {
  platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return platform::hexDigest(sha.finish());
}

// The index blob of `bytes` (hash text `hash`) in `blobDir`: kept when
// proven to hold them, otherwise written. Returns its size, and whether it
// was written.
Result<std::pair<int64_t, bool>> placeIndexBlob(const platform::Dir& blobDir,
                                                const std::string& hash, std::string_view bytes) {
  const std::string name = blobName(hash);
  // A record made up only for provenBlobSize: size and hash are set, but root stays null, so
  // osPath must not be called on it.
  SourceFile listed;
  listed.size = static_cast<int64_t>(bytes.size());
  listed.sha256 = hash;
  if (std::optional<int64_t> kept = provenBlobSize(blobDir, name, listed)) {
    return std::pair<int64_t, bool>{*kept, false};
  }
  Result<std::string> blob = blobOf(bytes);
  if (!blob) return blob.error();
  // The temporary name follows from the hash alone, so two threads placing the same index would
  // write to the same file; the caller prevents this by placing each hash once.
  const std::string temp = name + kTempSuffix;
  // If this fails, the temporary file is removed as far as possible, and the error returned is
  // that of the write, not of the removal.
  if (Status s =
          platform::replaceFile(blobDir, name, temp, *blob, 0644, platform::Durability::kWritten);
      !s) {
    (void)blobDir.remove(temp);
    return s.error();
  }
  return std::pair<int64_t, bool>{static_cast<int64_t>(blob->size()), true};
}

}  // namespace

Status writeIndexBlobs(const platform::Dir& blobDir, std::vector<IndexJob>& work, int jobs,
                       Progress& progress, IndexCounts& counts) {
  std::vector<int64_t> sizes;
  int64_t bytes = 0;
  for (const IndexJob& job : work) {
    sizes.push_back(job.gzSize);
    bytes += job.gzSize;
  }
  progress.begin("indexing", static_cast<int64_t>(work.size()), bytes);
  // First every index, each read off its blob on whichever thread is free;
  // then each distinct one placed once, for two contents may (however
  // unlikely) share one.
  std::vector<std::optional<std::string>> made(work.size());
  Status s = forEachParallel(largestFirst(sizes), jobs, [&](size_t i, int) -> Status {
    Result<std::optional<std::string>> index = indexOf(blobDir, work[i]);
    if (!index) return errorf("making the index of %s: %w", work[i].file->osPath(), index.error());
    // Having no fitting index is not an error: the slot stays empty, the later steps pass over it,
    // and the job still counts as progress. The vector has its full size beforehand, so threads
    // write to separate slots.
    made[i] = std::move(*index);
    progress.add(1, work[i].gzSize);
    return Status{};
  });
  if (!s) return s;

  std::map<std::string, size_t> byHash;  // hash text -> the first job that made it
  std::vector<std::string> hashes(work.size());
  std::vector<size_t> distinct;
  for (size_t i = 0; i < work.size(); ++i) {
    if (!made[i]) continue;
    hashes[i] = sha256Of(*made[i]);
    // emplace keeps the first entry for a hash. If jobs 0 and 2 make the same index and job 1
    // makes none, `distinct` is just 0 and byHash leads job 2 back to job 0.
    if (byHash.emplace(hashes[i], i).second) distinct.push_back(i);
  }
  std::vector<std::pair<int64_t, bool>> placed(work.size());
  s = forEachParallel(distinct, jobs, [&](size_t i, int) -> Status {
    Result<std::pair<int64_t, bool>> p = placeIndexBlob(blobDir, hashes[i], *made[i]);
    if (!p) {
      return errorf("writing the index blob of %s: %w", work[i].file->osPath(), p.error());
    }
    placed[i] = *p;
    return Status{};
  });
  if (!s) return s;
  // Counts index blobs, not jobs: two files that share an index add one.
  for (size_t i : distinct) {
    if (placed[i].second) {
      ++counts.blobsWritten;
      counts.bytesWritten += placed[i].first;
    } else {
      ++counts.blobsKept;
    }
  }
  for (size_t i = 0; i < work.size(); ++i) {
    if (!made[i]) continue;
    // Only the first job with a hash has its `placed` slot filled; a later one would find a blob
    // size of 0 in its own.
    const size_t first = byHash[hashes[i]];
    work[i].index =
        dist::BlobRef{static_cast<int64_t>(made[i]->size()), hashes[i], placed[first].first};
  }
  return {};
}

// Returns the reason for a misfit, or nullopt when the index fits. `out` may be null, and it is
// set only after every check has passed, so a misfit leaves it untouched.
std::optional<std::string> indexMisfit(std::string_view bytes, const dist::FileEntry& entry,
                                       delta::Index* out) {
  Result<delta::Index> index = delta::parseIndex(bytes);
  if (!index) return format("it is no index: %v", index.error());
  if (index->contentSize != entry.size) {
    return format("it describes %s of content, but the file has %d",
                  plural(index->contentSize, "byte"), entry.size);
  }
  if (index->blobSize != entry.gzSize) {
    return format("it describes a blob of %s, but the file's blob has %d",
                  plural(index->blobSize, "byte"), entry.gzSize);
  }
  if (out != nullptr) *out = std::move(*index);
  return std::nullopt;
}

bool indexSizeFits(const dist::BlobRef& index, const dist::FileEntry& entry) {
  // Dividing the blob's size, and not multiplying the index's, cannot overflow however large
  // index.size is. With a gzSize of 0 no index fits.
  return index.size > 0 && index.size <= entry.gzSize / delta::kIndexShare;
}

}  // namespace zelvar::publish
