// The index: made from blobs as the publisher writes them, and read back
// from bytes that anyone may have written.
#include "internal/delta/index.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/delta/build.h"
#include "internal/delta/random_reader.h"
#include "tests/delta/delta_fixture.h"
#include "tests/delta/piece_blob.h"

namespace zelvar::delta {
namespace {

using test::noise;
using test::text;

constexpr int64_t kMiB = 1 << 20;

// Holds only a view, so the data must outlive it. At the end read gives 0, so a reader that needs
// a byte past its segment runs dry instead of finding the next one's.
class StringSource : public gzip::Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size());
    if (n > 0) std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Two layers of answer: an error means the blob was refused, an empty optional that it was read
// but no index fits it.
Result<std::optional<std::string>> build(const std::string& blob, int64_t contentSize) {
  MemoryReader reader(blob);
  return buildIndex(reader, static_cast<int64_t>(blob.size()), contentSize);
}

// Decodes the index's segments one at a time, each from its own slice of the blob, then compares
// the block sums with ones taken from the content.
TEST(DeltaIndex, EverySegmentDecodesOnItsOwn) {
  const std::string content = noise(kMiB + 4321, 1) + text(2 * kMiB, 2) + noise(300000, 3);
  const std::string blob = test::pieceBlob(content);
  Result<std::optional<std::string>> bytes = build(blob, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_LE((*bytes)->size(), blob.size() / 100);
  Result<Index> index = parseIndex(**bytes);
  ASSERT_TRUE(index) << index.error().message();
  // Encoding what was parsed must give back the very same bytes, so that an index has one written
  // form.
  EXPECT_EQ(encodeIndex(*index), **bytes);
  EXPECT_EQ(index->blockShift, chooseBlockShift(static_cast<int64_t>(content.size()),
                                                static_cast<int64_t>(blob.size())));
  EXPECT_EQ(index->blobSize, static_cast<int64_t>(blob.size()));
  // Deflate blocks of incompressible content hold about 16 KiB each.
  EXPECT_GT(index->restarts.size(), content.size() / (64 * 1024));

  // The restart points include both ends, so n of them bound n - 1 segments and the last one
  // starts none.
  for (size_t i = 0; i + 1 < index->restarts.size(); ++i) {
    SCOPED_TRACE(i);
    const Restart& from = index->restarts[i];
    const Restart& to = index->restarts[i + 1];
    // Only the segment's own bytes, and the window before it.
    StringSource source(
        std::string_view(blob).substr(static_cast<size_t>(from.firstByte()),
                                      static_cast<size_t>(to.endByte() - from.firstByte())));
    const size_t at = static_cast<size_t>(from.contentOffset);
    // A back-reference may reach kWindowSize bytes back, so that much earlier content is handed
    // over; near the start there is less, and at offset 0 none.
    const size_t windowStart = at > gzip::kWindowSize ? at - gzip::kWindowSize : 0;
    Result<std::unique_ptr<gzip::Reader>> reader =
        gzip::Reader::resume(source, from.gzipPoint(),
                             std::string_view(content).substr(windowStart, at - windowStart), 0);
    ASSERT_TRUE(reader);
    std::string got(static_cast<size_t>(to.contentOffset - from.contentOffset), '\0');
    // One read may return less than asked for. The check for a zero count keeps an early end from
    // looping forever.
    for (size_t have = 0; have < got.size();) {
      Result<size_t> n = (*reader)->read(std::span<char>(got).subspan(have));
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_GT(*n, 0u);
      have += *n;
    }
    ASSERT_EQ(got, content.substr(at, got.size()));
  }
  for (size_t k = 0; k < index->blocks.size(); ++k) {
    const std::string_view block = std::string_view(content).substr(
        static_cast<size_t>(index->blockStart(k)), static_cast<size_t>(index->blockLength(k)));
    ASSERT_EQ(index->blocks[k], (BlockSum{weakSum(block), strongHash(block)})) << k;
  }
}

// The sums, 12 bytes a block, are to stay within 1/1024 of the blob. For 64 MiB in 21 MiB that is
// 21 KiB: blocks of 2^15 would need 2048 sums, 24 KiB, while 2^16 needs 1024, 12 KiB.
TEST(DeltaIndex, BlockSizeRule) {
  struct {
    int64_t content;
    int64_t blob;
    int shift;
  } cases[] = {
      {0, kShortestBlob, 12},
      {kMiB, kMiB, 14},            // a small incompressible file
      {64 * kMiB, 64 * kMiB, 14},  // sums of 48 KiB, under 1/1024 of 64 MiB
      {64 * kMiB, 21 * kMiB, 16},  // text
      {512 * kMiB, 512 * kMiB, 14},
      {4096 * kMiB, 4096 * kMiB,
       17},  // 32768 blocks at most {64 * kMiB, 64 * 1024, 20},  // zeros: as large as blocks get
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseBlockShift(c.content, c.blob), c.shift) << c.content << " in " << c.blob;
  }
}

TEST(DeltaIndex, ContentThatShrinksTooMuch) {
  // About 1,000 to 1 (every 4 KiB a random byte): the block ends would take
  // more than 1 %, those kept lie 1 KiB of the blob apart or more; every
  // segment of a few KiB of blob still rebuilds.
  std::string sparse(16 * kMiB, '\0');
  const std::string bytes = noise(sparse.size() / 4096, 5);
  for (size_t i = 0; i < bytes.size(); ++i) sparse[i * 4096] = bytes[i];
  const test::Published p = test::publish(sparse);
  EXPECT_GT(p.index.restarts.size(), 2u);
  EXPECT_LE(p.indexBytes.size(), p.blob.size() / 100);
  // Offsets are in bits, so 8 * 1024 is 1 KiB. The gaps after the first point and before the last
  // are left out, since those two points are the fixed ends of the deflate data.
  for (size_t i = 1; i + 2 < p.index.restarts.size(); ++i) {
    EXPECT_GE(p.index.restarts[i + 1].bitOffset - p.index.restarts[i].bitOffset, 8 * 1024);
  }
  const test::Patch fromNothing = test::patch(p.index, p.blob, "");
  ASSERT_TRUE(fromNothing.rebuilt) << fromNothing.rebuilt.error().message();
  EXPECT_EQ(fromNothing.content, p.content);

  // Zeros: not even the block sums fit.
  const std::string zeros(16 * kMiB, '\0');
  Result<std::optional<std::string>> none =
      build(test::pieceBlob(zeros), static_cast<int64_t>(zeros.size()));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

TEST(DeltaIndex, BuildRefusesOtherBlobs) {
  const std::string a = noise(300000, 1);
  const std::string b = noise(300000, 2);
  const std::string blob = test::pieceBlob(a);
  std::string named = blob;
  // Byte 3 of a gzip header is its flags. The name goes in after the fixed 10 bytes, and the
  // length 6 counts its closing NUL.
  named[3] = 8;  // FNAME: a name follows the header
  named.insert(10, std::string("a.bin\0", 6));
  std::string corrupt = blob;
  // Noise is kept in stored blocks, so a flipped bit in the middle still decodes and just the
  // trailer's checksum gives it away.
  corrupt[blob.size() / 2] ^= 1;
  const std::string notPlain = "delta: the blob is not one gzip member with a plain header";
  const auto size = static_cast<int64_t>(a.size());
  struct {
    const char* name;
    std::string blob;
    int64_t content;
    std::string error;
  } cases[] = {
      {"a name in the header", named, size, notPlain},
      {"two members", blob + test::pieceBlob(b), size * 2, notPlain},
      {"a small second member", blob + test::pieceBlob("xyz"), size + 3, notPlain},
      {"shorter than any blob", blob.substr(0, 19), size, notPlain},
      {"more content", blob, size - 1, "delta: the blob holds more than 299999 bytes"},
      {"less content", blob, size + 1, "delta: the blob holds 300000 bytes, not 300001"},
      {"cut short", blob.substr(0, blob.size() - 9), size, kErrUnexpectedEOF},
      {"a byte of stored data changed", corrupt, size, gzip::kErrChecksum},
  };
  // The two-member rows state the joined size, so that a wrong size cannot be the reason for the
  // refusal. Taking 9 bytes off removes the 8-byte trailer and the last byte of deflate data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string>> got = build(c.blob, c.content);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A small index to take apart: two restart points, three blocks.
Index smallIndex() {
  Index index;
  index.blockShift = 12;
  index.contentSize = 10000;
  index.blobSize = 5000;
  // Bit offsets count from the start of the blob, and a deflate block may begin inside a byte: the
  // second point lies 3 bits into byte 1500.
  index.restarts = {deflateStart(), Restart{3000, 8 * 1500 + 3}, Restart{7000, 8 * 3000},
                    deflateEnd(10000, 5000)};
  // 10000 bytes in blocks of 4096 make three: two full ones and one of 1808 bytes.
  index.blocks = {{1, 2}, {3, 4}, {5, 6}};
  return index;
}

std::string varint(uint64_t v) {
  std::string out;
  // Seven bits a byte, lowest first, with the top bit set while more follow: 10000 becomes 0x90
  // 0x4e.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// An index with the given head and restart part and `blocks` block sums.
std::string assembled(int shift, const std::string& sizes, const std::string& restarts,
                      size_t blocks) {
  std::string out = "ZVDI";
  out.push_back(1);
  out.push_back(static_cast<char>(shift));
  // A sum takes 12 bytes, 4 weak and 8 strong. Their filling is arbitrary, since parsing has no
  // content to hold them against.
  return out + sizes + restarts + std::string(blocks * 12, 'x');
}

TEST(DeltaIndex, ParseRefusesWhatDoesNotHold) {
  const std::string good = encodeIndex(smallIndex());
  ASSERT_TRUE(parseIndex(good));
  EXPECT_EQ(*parseIndex(good), smallIndex());
  const std::string sizes = varint(10000) + varint(5000);
  const std::string noPoints = varint(0);
  std::string version2 = good;
  version2[4] = 2;
  // For 2 KiB blocks five sums are given, the number that 10000 bytes need, so the block size
  // alone is wrong. Points are written as distances from the point before, the first from the
  // start of the deflate data at bit 80; so 8 * 4992 - 80 lands on its end, 8 bytes before the
  // blob's.
  struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", kErrNotIndex},
      {"another magic", "ZVDX" + good.substr(4), kErrNotIndex},
      {"version 2", version2, "delta index: version 2 not understood"},
      {"blocks of 2 KiB", assembled(11, sizes, noPoints, 5),
       "delta index: block size 2^11 out of range"},
      {"blocks of 2 MiB", assembled(21, sizes, noPoints, 1),
       "delta index: block size 2^21 out of range"},
      {"a number in a longer form than needed",
       assembled(12, std::string("\x90\x80\x00", 3), "", 0), kErrIndexNumber},
      {"a number of ten bytes", assembled(12, std::string(9, '\xff') + "\x01", "", 0),
       kErrIndexNumber},
      {"content beyond 2^56", assembled(12, varint((1ULL << 56) + 1) + varint(5000), noPoints, 0),
       kErrIndexSizes},
      {"a blob shorter than any", assembled(12, varint(0) + varint(19), noPoints, 0),
       kErrIndexSizes},
      {"more blocks than are numbered",
       assembled(12, varint(1ULL << 44) + varint(5000), noPoints, 0), kErrIndexSizes},
      {"a count of points beyond the input",
       assembled(12, sizes, varint(1ULL << 40) + "\x01\x01", 3), kErrIndexCut},
      {"a point at the start", assembled(12, sizes, varint(1) + varint(0) + varint(8), 3),
       kErrIndexPoints},
      {"a point at the content's end",
       assembled(12, sizes, varint(1) + varint(10000) + varint(8), 3), kErrIndexPoints},
      {"a point at the deflate data's end",
       assembled(12, sizes, varint(1) + varint(1) + varint(8 * 4992 - 80), 3), kErrIndexPoints},
      {"a point that does not move on",
       assembled(12, sizes, varint(2) + varint(1) + varint(8) + varint(0) + varint(8), 3),
       kErrIndexPoints},
      {"a block short", good.substr(0, good.size() - 12), kErrIndexBlocks},
      {"a byte short", good.substr(0, good.size() - 1), kErrIndexBlocks},
      {"a block more", good + std::string(12, 'x'), kErrIndexBlocks},
      {"a byte more", good + "x", kErrIndexBlocks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Index> got = parseIndex(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Cut anywhere, it fails.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parseIndex(good.substr(0, n))) << n;
}

}  // namespace
}  // namespace zelvar::delta
