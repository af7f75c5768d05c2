// The search: where an old file holds the blocks of a new content. Indexes
// are made here from the content alone (the search reads nothing else of
// them).
#include "internal/delta/search.h"

#include <gtest/gtest.h>

#include "internal/delta/checksum.h"
#include "tests/delta/delta_fixture.h"

namespace zelvar::delta {
namespace {

using test::noise;

constexpr size_t kBlock = 4096;
constexpr size_t kMiB = 1 << 20;

Index indexOf(std::string_view content, int shift = 12) {
  Index index;
  index.blockShift = shift;
  index.contentSize = static_cast<int64_t>(content.size());
  index.blobSize = index.contentSize + 18;
  index.restarts = {deflateStart(), deflateEnd(index.contentSize, index.blobSize)};
  BlockSummer summer(shift);
  summer.add(content);
  index.blocks = summer.finish();
  return index;
}

// Searches on one thread and on two, which must agree.
std::vector<int64_t> search(const Index& index, std::string_view old) {
  MemoryReader reader(old);
  Result<std::vector<int64_t>> one = findBlocks(index, reader, static_cast<int64_t>(old.size()), 1);
  Result<std::vector<int64_t>> two = findBlocks(index, reader, static_cast<int64_t>(old.size()), 2);
  EXPECT_TRUE(one && two);
  if (!one || !two) return {};
  EXPECT_EQ(*one, *two);
  return *one;
}

TEST(DeltaSearch, FindsBlocksWhereverTheyLie) {
  const std::string a = noise(kBlock, 1);
  const std::string b = noise(kBlock, 2);
  const std::string c = noise(kBlock, 3);
  const std::string far = noise(20 * kMiB, 4);  // beyond two stretches
  const std::string zeros(kBlock, '\0');
  const int64_t no = kNotFound;
  struct {
    const char* name;
    std::string content;
    std::string old;
    std::vector<int64_t> offsets;
  } cases[] = {
      {"moved by odd amounts", a + b + c, "xyz" + c + "12345" + a + "q" + b, {4104, 8201, 3}},
      {"twice in the old file: the first", a + b, b + a + a + b, {4096, 0}},
      {"copies in different stretches: the first",
       a,
       far.substr(0, 9 * kMiB) + a + far.substr(0, 12 * kMiB) + a,
       {9 * kMiB}},
      {"repeated blocks", a + a + a + b + a, "..." + b + a, {4099, 4099, 4099, 3, 4099}},
      {"an old file of zeros",
       zeros + a + zeros + zeros,
       std::string(10 * kMiB, '\0'),
       {0, no, 0, 0}},
      {"nothing in common", a + b, c + c + c, {no, no}},
      {"an old file shorter than a block", a, a.substr(0, 4095), {no}},
      {"an empty old file", a, "", {no}},
      {"an empty new content", "", a, {}},
      // The last, shorter block: right after the block before it, or at the
      // old file's end, and nowhere else.
      {"a short last block after its block",
       a + b.substr(0, 100),
       c + a + b.substr(0, 100) + c,
       {4096, 8192}},
      {"a short last block at the end", a + b.substr(0, 100), a + c + b.substr(0, 100), {0, 8192}},
      {"a short last block elsewhere", a + b.substr(0, 100), c + b.substr(0, 100) + c, {no, no}},
      {"only a short block, at the end", b.substr(0, 100), c + b.substr(0, 100), {4096}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(search(indexOf(t.content), t.old), t.offsets);
  }
}

// Weak sums that match where the content does not: the strong hash decides.
TEST(DeltaSearch, StrongHashDecides) {
  const std::string old = noise(2 * kMiB, 5);
  const std::string wanted = noise(kBlock, 6);
  Index index = indexOf(wanted + wanted.substr(0, 100));
  // The weak sum of a window of the old file that does not hold the block.
  index.blocks[0].weak = weakSum(std::string_view(old).substr(12345, kBlock));
  EXPECT_EQ(search(index, old), (std::vector<int64_t>{kNotFound, kNotFound}));
}

// An index made to hurt: every block has the weak sum of a window of zeros
// and a strong hash that no window has. Every offset of an old file of
// zeros matches a weak sum; the search still ends, having found nothing,
// in time linear in the old file (a quadratic search would not end here).
TEST(DeltaSearch, AllWeakSumsAlikeStaysLinear) {
  Index index = indexOf(noise(1000 * 16384, 7), 14);
  const uint32_t zerosWeak = weakSum(std::string(16384, '\0'));
  for (size_t k = 0; k < index.blocks.size(); ++k) {
    index.blocks[k] = BlockSum{zerosWeak, k};
  }
  const std::string old(32 * kMiB, '\0');
  const std::vector<int64_t> found = search(index, old);
  EXPECT_EQ(found, std::vector<int64_t>(index.blocks.size(), kNotFound));
}

class FailingReader : public RandomReader {
 public:
  Result<size_t> readAt(int64_t, std::span<char>) override { return Error("disk on fire"); }
};

TEST(DeltaSearch, OldFileErrorsAndShortReads) {
  const std::string a = noise(kBlock, 1);
  FailingReader failing;
  Result<std::vector<int64_t>> failed = findBlocks(indexOf(a + a), failing, 100 * kMiB, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk on fire");

  // A file shorter than it was said to be: the search ends where it does.
  const std::string old = "..." + a;
  MemoryReader reader(old);
  Result<std::vector<int64_t>> found = findBlocks(indexOf(a), reader, 50 * kMiB, 2);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::vector<int64_t>{3});
}

}  // namespace
}  // namespace zelvar::delta
