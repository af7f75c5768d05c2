// Making the index of a blob, on the publishing side.
//
// The size rule. The index is fetched whole by every launcher that patches
// the file, so it is kept small: its match blocks are the smallest power of
// two from 4 KiB up whose sums (12 bytes a block) take at most 1/1024 of the
// blob, and that cut the content into at most 32768 blocks, so that the
// search's filter stays within a core's cache; 1 MiB at most. That makes
// blocks about as long as the content of a deflate block of the blob (about
// 16 KiB of incompressible content, 50 to 100 KiB of text), the smallest
// part that can be fetched anyway, in files up to 512 MiB, and longer in
// larger ones (128 KiB in 4 GiB); the sums take about 0.1 % of the blob at
// most. Every block end of the blob is kept as a restart point (a few bytes
// each, about 0.04 %). When the whole index would still take more than 1 %
// of the blob, which only content that deflate shrinks several hundred
// times over comes to, restart points are dropped until those kept lie 1,
// 2, 4... KiB of the blob apart; when even none would do, the file gets no
// index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/delta/random_reader.h"

namespace zelvar::delta {

// The largest share of its blob that an index takes: 1/kIndexShare.
inline constexpr int64_t kIndexShare = 100;

// The block shift of the size rule for `contentSize` bytes of content in a
// blob of `blobSize` bytes.
int chooseBlockShift(int64_t contentSize, int64_t blobSize);

// The index of the blob of `blobSize` bytes that `blob` reads, which must
// decode to `contentSize` bytes, or nullopt when no index fits within
// 1/kIndexShare of the blob. The blob must be one gzip member with the
// 10-byte header that names nothing (the publisher's); otherwise "delta:
// the blob is not one gzip member with a plain header". The decoder's
// errors and those of `blob` pass through unchanged; content of another
// size gives "delta: the blob holds N bytes, not M" or "delta: the blob
// holds more than M bytes". Reads the blob once from start to end, and its
// trailer once more. One thread.
Result<std::optional<std::string>> buildIndex(RandomReader& blob, int64_t blobSize,
                                              int64_t contentSize);

}  // namespace zelvar::delta
