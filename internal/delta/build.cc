#include "internal/delta/build.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/format.h"
#include "internal/delta/index.h"
#include "internal/gzip/gzip.h"

namespace zelvar::delta {
namespace {

constexpr char kErrNotPlain[] = "delta: the blob is not one gzip member with a plain header";
constexpr size_t kReadSize = size_t{1} << 20;
// The sums take at most 1/kSumsShare of the blob, and there are at most
// kMostSearchedBlocks blocks, unless blocks would have to grow past kMaxBlockShift
// for it.
constexpr int64_t kSumsShare = 1024;
constexpr int64_t kMostSearchedBlocks = int64_t{1} << 15;
constexpr int64_t kFirstSpacing = 1024;

// The blob from its start, in order.
class BlobSource : public gzip::Source {
 public:
  BlobSource(RandomReader& blob, int64_t size) : blob_(blob), size_(size) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    if (n == 0) return size_t{0};
    Result<size_t> got = blob_.readAt(pos_, buf.first(n));
    if (!got) return got.error();
    pos_ += static_cast<int64_t>(*got);
    return *got;
  }

 private:
  RandomReader& blob_;
  int64_t size_;
  int64_t pos_ = 0;
};

uint32_t getLE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether the `size` bytes that `blob` reads at `offset` are there.
Result<bool> readExactly(RandomReader& blob, int64_t offset, std::span<char> buf) {
  Result<size_t> n = blob.readAt(offset, buf);
  if (!n) return n.error();
  return *n == buf.size();
}

// What decoding the whole blob found.
struct Decoded {
  std::vector<Restart> restarts;  // between start and end, one per content offset
  std::vector<BlockSum> blocks;
  uint32_t crc = 0;
};

Result<Decoded> decodeBlob(RandomReader& blob, int64_t blobSize, int64_t contentSize,
                           int blockShift) {
  BlobSource source(blob, blobSize);
  Result<std::unique_ptr<gzip::Reader>> reader = gzip::Reader::open(source);
  if (!reader) return reader.error();
  Decoded out;
  bool otherMember = false;
  (*reader)->reportRestartPoints([&](const gzip::RestartPoint& p) {
    if (p.memberOut != 0) otherMember = true;
    // A point with no content before or after it is no use.
    if (p.memberOut != 0 || p.out <= 0 || p.out >= contentSize) return;
    const Restart r{p.out, p.in * 8 - p.bits};
    // Of points at one content offset the last is kept: decoding from it
    // reads the fewest bytes.
    if (!out.restarts.empty() && out.restarts.back().contentOffset == r.contentOffset) {
      out.restarts.back() = r;
    } else {
      out.restarts.push_back(r);
    }
  });
  BlockSummer summer(blockShift);
  std::vector<char> buf(kReadSize);
  int64_t decoded = 0;
  for (;;) {
    Result<size_t> n = (*reader)->read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    decoded += static_cast<int64_t>(*n);
    if (decoded > contentSize)
      return errorf("delta: the blob holds more than %d bytes", contentSize);
    const std::span<const char> piece(buf.data(), *n);
    out.crc = gzip::crc32(out.crc, piece);
    summer.add(piece);
  }
  if (decoded != contentSize) {
    return errorf("delta: the blob holds %d bytes, not %d", decoded, contentSize);
  }
  if (otherMember) return Error(kErrNotPlain);
  out.blocks = summer.finish();
  return out;
}

}  // namespace

int chooseBlockShift(int64_t contentSize, int64_t blobSize) {
  int shift = kMinBlockShift;
  for (; shift < kMaxBlockShift; ++shift) {
    const int64_t blocks = (contentSize + (int64_t{1} << shift) - 1) >> shift;
    if (blocks * 12 <= blobSize / kSumsShare && blocks <= kMostSearchedBlocks) break;
  }
  return shift;
}

Result<std::optional<std::string>> buildIndex(RandomReader& blob, int64_t blobSize,
                                              int64_t contentSize) {
  if (contentSize < 0 || contentSize > kLargestSize || blobSize > kLargestSize) {
    return Error(kErrIndexSizes);
  }
  if (blobSize < kShortestBlob) return Error(kErrNotPlain);
  // Magic, deflate, no flags: the header is 10 bytes and names nothing.
  unsigned char head[4];
  Result<bool> headRead = readExactly(blob, 0, {reinterpret_cast<char*>(head), sizeof head});
  if (!headRead) return headRead.error();
  if (!*headRead || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || head[3] != 0) {
    return Error(kErrNotPlain);
  }

  const int shift = chooseBlockShift(contentSize, blobSize);
  Result<Decoded> decoded = decodeBlob(blob, blobSize, contentSize, shift);
  if (!decoded) return decoded.error();
  // The last member's trailer must be that of all the content: one member.
  unsigned char trailer[kGzipTrailerSize];
  Result<bool> trailerRead = readExactly(blob, blobSize - kGzipTrailerSize,
                                         {reinterpret_cast<char*>(trailer), sizeof trailer});
  if (!trailerRead) return trailerRead.error();
  if (!*trailerRead || getLE32(trailer) != decoded->crc ||
      getLE32(trailer + 4) != static_cast<uint32_t>(contentSize)) {
    return Error(kErrNotPlain);
  }

  Index index;
  index.blockShift = shift;
  index.contentSize = contentSize;
  index.blobSize = blobSize;
  index.blocks = std::move(decoded->blocks);
  const size_t budget = static_cast<size_t>(blobSize / kIndexShare);
  for (int64_t spacing = 0;; spacing = spacing == 0 ? kFirstSpacing : spacing * 2) {
    index.restarts.assign(1, deflateStart());
    for (const Restart& r : decoded->restarts) {
      if (r.bitOffset - index.restarts.back().bitOffset >= spacing * 8) index.restarts.push_back(r);
    }
    index.restarts.push_back(deflateEnd(contentSize, blobSize));
    std::string bytes = encodeIndex(index);
    if (bytes.size() <= budget) return std::optional<std::string>(std::move(bytes));
    if (index.restarts.size() == 2) return std::optional<std::string>();
  }
}

}  // namespace zelvar::delta
