// Finding the blocks of the new content in an old file, wherever they lie.
//
// The weak sum of every window of one block's length is rolled along the
// old file, a byte at a time; where it may be that of a block (a bit set
// in a filter sized 32 bits per distinct block), a table says which
// blocks have that weak sum, and the strong hash of the window decides.
// Blocks of equal content are looked for once. The old file is cut into
// stretches of 8 MiB of offsets, each read with the block's length less
// one byte of overlap and searched on its own on any of the threads; for
// each block the lowest offset found wins, so the answer does not depend
// on the number of threads or on their timing.
//
// The worst cases stay linear in the old file's size: a window whose weak
// sum is that of a block already found in the stretch costs no strong
// hash (an old file of zeros, a new file of repeated blocks); a stretch
// gives up computing strong hashes once far more weak sums matched without
// the strong hash agreeing than chance explains (256 plus 8 times the
// expected number), which only an index made to hurt comes to. Stretches
// past the lowest offset of every block are not searched at all.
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

// For each block of `index`, the lowest offset in `old` at which the old
// file holds its content, or kNotFound. `oldSize` is the old file's size;
// reads that come short of it end the search there. Runs on `threads`
// threads (the caller's among them), at least one. Errors of `old` pass
// through unchanged.
Result<std::vector<int64_t>> findBlocks(const Index& index, RandomReader& old, int64_t oldSize,
                                        int threads);

}  // namespace zelvar::delta
