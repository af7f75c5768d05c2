// Finding the blocks of the new content in an old file, wherever they lie.
//
// The weak sum of every window of one block's length is rolled along the
// old file a byte at a time; where it may be that of a block (a bit set in
// a filter of 32 to 256 bits a distinct block, as large as fits a core's
// cache), a table says which blocks have that weak sum, and the strong hash
// of the window decides. The table is the weak sums in order, cut into
// buckets by their top bits and searched by halves inside a bucket, so that
// no index, however it gathers its weak sums, makes a look-up cost more
// than the logarithm of their number. Blocks of equal
// content are looked for once. Once a window holds a block, the blocks that
// follow that block in the new content are looked for right after it, by
// their strong hash alone, and the windows that overlap those found are
// not looked at: where the old file holds long runs of the new content, the
// search costs little more than the strong hash of those runs.
//
// The old file is cut into stretches of 8 MiB of offsets, each read with
// the block's length less one byte of overlap and searched on its own from
// its start, on any of the threads; for each block the lowest offset that a
// stretch found wins. The answer depends neither on the number of threads
// nor on their timing.
//
// The worst cases stay linear in the old file's size: an old file of zeros
// costs one strong hash every block's length when the new content holds a
// block of zeros, and none otherwise; a new file of repeated blocks is a
// few distinct contents. A stretch gives up computing strong hashes once
// the windows whose weak sum matched without the strong hash agreeing have
// cost as many bytes of strong hash as the stretch has offsets, beyond
// eight times what chance explains: only an index or an old file made to
// hurt comes to that, and it costs the same whatever the block size. Stretches past the lowest
// offset of every block are not searched at all.
//
// The last block, when shorter than the others, is looked for only where it
// lies most often: right after the block before it, and at the end of the
// old file.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/result.h"
#include "internal/delta/index.h"
#include "internal/delta/random_reader.h"

namespace zelvar::delta {

inline constexpr int64_t kNotFound = -1;

// What a search did, for the tests that hold its cost to the sizes
// involved.
struct SearchWork {
  uint64_t tableSteps = 0;   // entries of the weak-sum table looked at
  uint64_t strongBytes = 0;  // bytes of the old file put through the strong hash
};

// For each block of `index`, the lowest offset in `old` at which the old
// file holds its content, or kNotFound. `oldSize` is the old file's size;
// reads that come short of it end the search there. Runs on `threads`
// threads (the caller's among them), at least one. Errors of `old` pass
// through unchanged. When `work` is set, what the search did is added to it.
Result<std::vector<int64_t>> findBlocks(const Index& index, RandomReader& old, int64_t oldSize,
                                        int threads, SearchWork* work = nullptr);

}  // namespace zelvar::delta
