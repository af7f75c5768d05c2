// What to fetch: from where the search found the blocks of the new content,
// the byte ranges of the blob that cover the rest.
//
// The blob is fetched in whole segments, the stretches between restart
// points: a segment is needed when any block that overlaps it was not
// found. Needed segments that follow each other are one range; two ranges
// whose gap in the blob is at most the join gap (kJoinGap unless told
// otherwise) are joined, the gap fetched and decoded with them: a few KiB
// more cost less than another request with its headers and round trip.
// Everything outside the ranges is copied from the old file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/delta/index.h"

namespace zelvar::delta {

inline constexpr int64_t kJoinGap = 16 * 1024;

// One range of the blob to fetch, and what it decodes to.
struct FetchRange {
  int64_t firstByte = 0;  // of the blob
  int64_t endByte = 0;    // one past the last
  size_t restart = 0;     // index.restarts[restart]: where decoding starts
  int64_t contentBegin = 0;
  int64_t contentEnd = 0;

  bool operator==(const FetchRange&) const = default;
};

struct Plan {
  // Where each block of the new content lies in the old file, or kNotFound
  // (search.h); the blocks that the ranges cover whole are not read.
  std::vector<int64_t> blockOffsets;
  std::vector<FetchRange> ranges;  // in order, not overlapping in content
  int64_t fetchBytes = 0;          // the ranges' bytes, all told
  int64_t copyBytes = 0;           // content bytes copied from the old file
};

// Whether a plan that fetches `fetchBytes` of a blob of `blobSize` bytes
// is worth making instead of fetching the blob whole: below nine tenths of
// it. Every range is a request of its own, and the whole blob one stream.
inline bool worthPatching(int64_t fetchBytes, int64_t blobSize) {
  return fetchBytes < blobSize - blobSize / 10;
}

// The plan for `index` given `blockOffsets` (findBlocks' answer; a missing
// or negative entry counts as not found). Joins ranges whose gap is at most
// `joinGap` bytes. Decides only: reads nothing.
Plan makePlan(const Index& index, std::vector<int64_t> blockOffsets, int64_t joinGap = kJoinGap);

}  // namespace zelvar::delta
