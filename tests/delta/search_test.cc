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

// An index with these block sums, of blocks of 2^shift bytes.
Index forged(int shift, std::vector<BlockSum> sums) {
  Index index;
  index.blockShift = shift;
  index.contentSize = static_cast<int64_t>(sums.size()) << shift;
  index.blobSize = index.contentSize + 18;
  index.restarts = {deflateStart(), deflateEnd(index.contentSize, index.blobSize)};
  index.blocks = std::move(sums);
  return index;
}

// Indexes made to hurt, against an old file of zeros, whose every window
// is alike: the search still finds nothing, and what it does stays within
// a few times the old file (a search whose work grows with the number of
// blocks or with their size at every offset would not end here in time).
TEST(DeltaSearch, IndexesMadeToHurtStayLinear) {
  struct Case {
    const char* name;
    Index index;
    size_t oldSize;
  };
  std::vector<Case> cases;
  {
    // Every block has the weak sum of a window of zeros and a strong hash
    // that no window has: every offset of the old file matches a weak sum.
    const uint32_t weak = weakSum(std::string(16384, '\0'));
    std::vector<BlockSum> sums;
    for (uint64_t k = 0; k < 1000; ++k) sums.push_back(BlockSum{weak, k});
    cases.push_back({"every weak sum that of a window", forged(14, sums), 32 * kMiB});
  }
  {
    // The same with blocks of 1 MiB: a strong hash costs 256 times more.
    const uint32_t weak = weakSum(std::string(kMiB, '\0'));
    std::vector<BlockSum> sums;
    for (uint64_t k = 0; k < 8; ++k) sums.push_back(BlockSum{weak, k});
    cases.push_back(
        {"every weak sum that of a window, blocks of 1 MiB", forged(20, sums), 12 * kMiB});
  }
  {
    // Thousands of weak sums that share their low 16 bits with that of a
    // window of zeros, none of them equal to it: a table that places weak
    // sums by their low bits puts them all in one cluster, and every
    // offset of the old file would walk all of it.
    const uint32_t weak = weakSum(std::string(kBlock, '\0'));
    std::vector<BlockSum> sums;
    for (uint32_t high = 0; sums.size() < 4096; ++high) {
      if (high != weak >> 16) sums.push_back(BlockSum{high << 16 | (weak & 0xffff), high});
    }
    cases.push_back({"weak sums alike in their low bits", forged(12, sums), 256 * 1024});
  }
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string old(t.oldSize, '\0');
    for (int threads : {1, 2}) {
      MemoryReader reader(old);
      SearchWork work;
      Result<std::vector<int64_t>> found =
          findBlocks(t.index, reader, static_cast<int64_t>(old.size()), threads, &work);
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, std::vector<int64_t>(t.index.blocks.size(), kNotFound));
      EXPECT_LE(work.strongBytes, 2 * old.size());
      EXPECT_LE(work.tableSteps, 32 * old.size());
    }
  }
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
