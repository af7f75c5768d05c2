// The index of a large file: what a launcher needs to find the parts of a
// new release of the file that an old copy already holds, and to fetch the
// rest as byte ranges of the file's blob as published.
//
// The blob is one gzip member with a 10-byte header (no name, no extra
// field) whose deflate data the publisher cut into pieces; every end of a
// deflate block inside it is a restart point, where decoding can start
// again given the 32 KiB of content before it. The content is cut into
// match blocks of one size B (a power of two), the last one shorter.
//
// Format, version 1 (all numbers little-endian; "varint" is unsigned
// LEB128, at most 9 bytes, no redundant trailing zero byte):
//
//   "ZVDI"              magic, 4 bytes
//   version             1 byte: 1
//   block shift         1 byte: B = 2^shift, kMinBlockShift..kMaxBlockShift
//   content size        varint: S
//   blob size           varint: G, the blob's compressed size
//   restart count       varint: n, restart points between start and end
//   n x (content delta, bit delta)
//                       varints, each at least 1: how far the point lies
//                       beyond the one before it, in content bytes and in
//                       bits of the blob. The one before the first is the
//                       start of the deflate data (content 0, bit 80).
//   ceil(S / B) x (weak sum: 4 bytes, strong hash: 8 bytes)
//                       of every match block in order (checksum.h)
//
// and nothing after. Every point lies before the end of the deflate data
// (content S, bit 8 * (G - 8): the blob ends with its 8-byte trailer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/delta/checksum.h"
#include "internal/gzip/gzip.h"

namespace zelvar::delta {

inline constexpr int kIndexVersion = 1;
// Match blocks of 4 KiB to 1 MiB.
inline constexpr int kMinBlockShift = 12;
inline constexpr int kMaxBlockShift = 20;
// The blob's fixed gzip header, and its trailer (CRC-32 and size).
inline constexpr int64_t kGzipHeaderSize = 10;
inline constexpr int64_t kGzipTrailerSize = 8;
// The shortest blob: header, an empty deflate stream (2 bytes), trailer.
inline constexpr int64_t kShortestBlob = kGzipHeaderSize + 2 + kGzipTrailerSize;
// Sizes above this are refused, so that no sum of offsets can overflow.
inline constexpr int64_t kLargestSize = int64_t{1} << 56;
// More blocks than this are refused: blocks are numbered in 32 bits.
inline constexpr uint64_t kMostBlocks = uint64_t{1} << 31;

// Error texts of parseIndex.
inline constexpr char kErrNotIndex[] = "delta index: not an index";
inline constexpr char kErrIndexCut[] = "delta index: cut short";
inline constexpr char kErrIndexNumber[] = "delta index: malformed number";
inline constexpr char kErrIndexSizes[] = "delta index: sizes out of range";
inline constexpr char kErrIndexPoints[] = "delta index: restart points out of order";
inline constexpr char kErrIndexBlocks[] = "delta index: block list does not fit the content size";

// A place in the blob where decoding can start: `contentOffset` bytes of
// content lie before it, and `bitOffset` bits of the blob.
struct Restart {
  int64_t contentOffset = 0;
  int64_t bitOffset = 0;

  // The first byte of the blob that decoding from here reads.
  int64_t firstByte() const { return bitOffset / 8; }
  // One past the last byte of the blob that decoding up to here reads.
  int64_t endByte() const { return (bitOffset + 7) / 8; }
  // The same place as gzip::Reader::resume takes it.
  gzip::RestartPoint gzipPoint() const;

  bool operator==(const Restart&) const = default;
};

struct Index {
  int blockShift = kMinBlockShift;
  int64_t contentSize = 0;
  int64_t blobSize = 0;
  // The start of the deflate data, the restart points, and the end of the
  // deflate data: strictly increasing in both offsets (the end's content
  // offset may equal the start's only when the content is empty). Segment
  // i, the content from restarts[i] to restarts[i + 1], decodes on its own
  // given the 32 KiB of content before it.
  std::vector<Restart> restarts;
  std::vector<BlockSum> blocks;  // ceil(contentSize / blockSize())

  int64_t blockSize() const { return int64_t{1} << blockShift; }
  // The content offset of block k, and its length (blockSize() but for the
  // last block).
  int64_t blockStart(size_t k) const { return static_cast<int64_t>(k) << blockShift; }
  int64_t blockLength(size_t k) const;

  bool operator==(const Index&) const = default;
};

// Reads an index. Every count is checked against the bytes that remain
// before anything is allocated for it, so that memory stays within a small
// multiple of bytes.size(). Errors: kErrNotIndex (magic), "delta index:
// version N not understood", "delta index: block size 2^N out of range",
// kErrIndexCut, kErrIndexNumber, kErrIndexSizes, kErrIndexPoints,
// kErrIndexBlocks.
Result<Index> parseIndex(std::string_view bytes);

// The bytes of `index`, which must hold what parseIndex would accept; the
// start and end in `restarts` are implied by the sizes and not written.
std::string encodeIndex(const Index& index);

// The start and end restart points that an index of a blob of `blobSize`
// bytes holding `contentSize` bytes implies.
Restart deflateStart();
Restart deflateEnd(int64_t contentSize, int64_t blobSize);

}  // namespace zelvar::delta
