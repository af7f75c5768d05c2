/*
 * Turns an index into bytes and back. parseIndex walks the bytes once through a Cursor, whose
 * reads fail instead of running past the end, and checks each value before later steps rely on it:
 * sizes first, then the restart points against the end those sizes imply, then the block list
 * against the content size. encodeIndex writes the same parts in the same order without checking
 * them, and leaves out the first and last restart, which parseIndex rebuilds with deflateStart and
 * deflateEnd.
 */
#include "internal/delta/index.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"

namespace zelvar::delta {
namespace {

constexpr char kMagic[4] = {'Z', 'V', 'D', 'I'};
constexpr size_t kBlockSumSize = 4 + 8;
// Nine groups of 7 bits make 63, so a decoded value is never negative as an int64_t.
constexpr int kLongestVarint = 9;

void putVarint(std::string& out, uint64_t v) {
  // Low 7 bits first, the top bit set while more follow: 300 becomes AC 02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t getLE(const char* p, int bytes) {
  uint64_t v = 0;
  // Without the cast, a byte of 0x80 or above would be sign-extended where char is signed, and
  // overwrite the bytes gathered before it.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Reads the parts of an index front to back.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  size_t left() const { return rest_.size(); }

  // The result is a view into the parsed bytes, not a copy; on failure nothing is consumed.
  Result<std::string_view> take(size_t n) {
    if (rest_.size() < n) return Error(kErrIndexCut);
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

  // A varint of at most 63 bits, in its shortest form.
  Result<int64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < kLongestVarint; ++i) {
      if (rest_.empty()) return Error(kErrIndexCut);
      const unsigned char c = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      v |= uint64_t{c & 0x7fu} << (7 * i);
      if ((c & 0x80) == 0) {
        // A last byte of zero adds nothing, so 80 00 is refused as a longer spelling of 0, while a
        // lone 00 is valid. Each number thus has one encoding.
        if (c == 0 && i > 0) return Error(kErrIndexNumber);
        return static_cast<int64_t>(v);
      }
    }
    // The ninth byte still announced another one.
    return Error(kErrIndexNumber);
  }

 private:
  std::string_view rest_;
};

}  // namespace

gzip::RestartPoint Restart::gzipPoint() const {
  gzip::RestartPoint p;
  p.in = endByte();
  // How many bits of the byte before p.in lie past the point. For bit 83, endByte() is 11 and 88 -
  // 83 leaves 5 bits; on a byte boundary it is 0.
  p.bits = static_cast<int>(p.in * 8 - bitOffset);
  p.out = contentOffset;
  p.memberOut = 0;
  return p;
}

int64_t Index::blockLength(size_t k) const {
  // 10000 bytes in blocks of 4096 give block 2 a length of 10000 - 8192 = 1808. k must be below
  // the number of blocks, or the result is not a length.
  return std::min(blockSize(), contentSize - blockStart(k));
}

Restart deflateStart() { return Restart{0, kGzipHeaderSize * 8}; }

Restart deflateEnd(int64_t contentSize, int64_t blobSize) {
  return Restart{contentSize, (blobSize - kGzipTrailerSize) * 8};
}

Result<Index> parseIndex(std::string_view bytes) {
  Cursor in(bytes);
  Result<std::string_view> head = in.take(sizeof kMagic + 2);
  // Fewer than six bytes also count as no index, not as one cut short.
  if (!head || std::memcmp(head->data(), kMagic, sizeof kMagic) != 0) return Error(kErrNotIndex);
  const int version = static_cast<unsigned char>((*head)[4]);
  if (version != kIndexVersion) return errorf("delta index: version %d not understood", version);
  Index index;
  index.blockShift = static_cast<unsigned char>((*head)[5]);
  if (index.blockShift < kMinBlockShift || index.blockShift > kMaxBlockShift) {
    return errorf("delta index: block size 2^%d out of range", index.blockShift);
  }

  Result<int64_t> contentSize = in.varint();
  if (!contentSize) return contentSize.error();
  Result<int64_t> blobSize = in.varint();
  if (!blobSize) return blobSize.error();
  index.contentSize = *contentSize;
  index.blobSize = *blobSize;
  // Checked before deflateEnd multiplies the blob size by 8; the lower bound keeps the end of the
  // deflate data beyond its start.
  if (index.contentSize > kLargestSize || index.blobSize > kLargestSize ||
      index.blobSize < kShortestBlob) {
    return Error(kErrIndexSizes);
  }

  Result<int64_t> count = in.varint();
  if (!count) return count.error();
  // Each point takes two bytes at least.
  if (static_cast<uint64_t>(*count) > in.left() / 2) return Error(kErrIndexCut);
  const Restart end = deflateEnd(index.contentSize, index.blobSize);
  index.restarts.reserve(static_cast<size_t>(*count) + 2);
  index.restarts.push_back(deflateStart());
  for (int64_t i = 0; i < *count; ++i) {
    Result<int64_t> content = in.varint();
    if (!content) return content.error();
    Result<int64_t> bits = in.varint();
    if (!bits) return bits.error();
    const Restart& last = index.restarts.back();
    // Compared before adding, so that no sum can overflow.
    if (*content < 1 || *bits < 1 || *content >= end.contentOffset - last.contentOffset ||
        *bits >= end.bitOffset - last.bitOffset) {
      return Error(kErrIndexPoints);
    }
    // The point lies strictly between the one before it and the end, so the list stays increasing
    // when the end is appended. With 100 bytes of content and the last point at 60, a delta of 39
    // passes and 40 does not; empty content admits no points at all.
    index.restarts.push_back(Restart{last.contentOffset + *content, last.bitOffset + *bits});
  }
  index.restarts.push_back(end);

  // Rounds up: 10000 bytes at shift 12 give (10000 + 4095) >> 12 = 3 blocks, and empty content
  // gives none.
  const uint64_t blocks =
      static_cast<uint64_t>((index.contentSize + index.blockSize() - 1) >> index.blockShift);
  if (blocks > kMostBlocks) return Error(kErrIndexSizes);
  // The sums must fill the rest exactly, 36 bytes for 3 blocks, which also rules out trailing
  // bytes and bounds the resize below by the input's length.
  if (in.left() % kBlockSumSize != 0 || in.left() / kBlockSumSize != blocks) {
    return Error(kErrIndexBlocks);
  }
  index.blocks.resize(blocks);
  for (BlockSum& b : index.blocks) {
    // Taken without a check, as the test above made sure that every block has its 12 bytes.
    std::string_view sums = *in.take(kBlockSumSize);
    b.weak = static_cast<uint32_t>(getLE(sums.data(), 4));
    b.strong = getLE(sums.data() + 4, 8);
  }
  return index;
}

std::string encodeIndex(const Index& index) {
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kIndexVersion));
  out.push_back(static_cast<char>(index.blockShift));
  putVarint(out, static_cast<uint64_t>(index.contentSize));
  putVarint(out, static_cast<uint64_t>(index.blobSize));
  // With fewer than two restarts the subtraction would wrap around, so the count is 0 then.
  const size_t inner = index.restarts.size() >= 2 ? index.restarts.size() - 2 : 0;
  putVarint(out, inner);
  // The first delta is measured from restarts[0], the start: a first point at bit 200 is written
  // as 200 - 80 = 120.
  for (size_t i = 1; i <= inner; ++i) {
    putVarint(out, static_cast<uint64_t>(index.restarts[i].contentOffset -
                                         index.restarts[i - 1].contentOffset));
    putVarint(out,
              static_cast<uint64_t>(index.restarts[i].bitOffset - index.restarts[i - 1].bitOffset));
  }
  out.reserve(out.size() + index.blocks.size() * kBlockSumSize);
  for (const BlockSum& b : index.blocks) {
    putLE(out, b.weak, 4);
    putLE(out, b.strong, 8);
  }
  return out;
}

}  // namespace zelvar::delta
