// The plan: which ranges of the blob a set of found blocks leaves to fetch.
#include "internal/delta/plan.h"

#include <gtest/gtest.h>

#include "internal/delta/search.h"

namespace zelvar::delta {
namespace {

constexpr int64_t kMissing = kNotFound;

// Ten blocks of 4 KiB; segments of content [0, 10000) [10000, 20000)
// [20000, 30000) [30000, 40960) at bits 80, 8 * 20000 + 5, 8 * 60000,
// 8 * 90000 + 1, to the end of the deflate data at byte 120000.
Index fourSegments() {
  Index index;
  index.blockShift = 12;
  index.contentSize = 40960;
  index.blobSize = 120008;
  index.restarts = {deflateStart(), Restart{10000, 8 * 20000 + 5}, Restart{20000, 8 * 60000},
                    Restart{30000, 8 * 90000 + 1}, deflateEnd(40960, 120008)};
  index.blocks.resize(10);
  return index;
}

std::vector<int64_t> allFoundBut(std::initializer_list<size_t> missing) {
  std::vector<int64_t> offsets;
  for (int64_t k = 0; k < 10; ++k) offsets.push_back(k * 4096 + 7);
  for (size_t k : missing) offsets[k] = kMissing;
  return offsets;
}

TEST(DeltaPlan, RangesCoverWhatWasNotFound) {
  struct {
    const char* name;
    std::vector<int64_t> offsets;
    int64_t joinGap;
    std::vector<FetchRange> ranges;
  } cases[] = {
      {"everything found", allFoundBut({}), kJoinGap, {}},
      {"nothing found",
       allFoundBut({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       kJoinGap,
       {{10, 120000, 0, 0, 40960}}},
      {"no answer at all", {}, kJoinGap, {{10, 120000, 0, 0, 40960}}},
      {"a negative offset",
       {0, -7, 8192, 12288, 16384, 20480, 24576, 28672, 32768, 36864},
       kJoinGap,
       {{10, 20001, 0, 0, 10000}}},
      // Block 0 lies in the first segment only; the segment ends inside a byte.
      {"the first block", allFoundBut({0}), kJoinGap, {{10, 20001, 0, 0, 10000}}},
      // Block 2, [8192, 12288), overlaps two segments.
      {"a block across segments", allFoundBut({2}), kJoinGap, {{10, 60000, 0, 0, 20000}}},
      // Block 9 lies in the last segment, which starts inside a byte.
      {"the last block", allFoundBut({9}), kJoinGap, {{90000, 120000, 3, 30000, 40960}}},
      {"first and last, far apart",
       allFoundBut({0, 9}),
       kJoinGap,
       {{10, 20001, 0, 0, 10000}, {90000, 120000, 3, 30000, 40960}}},
      {"first and last, joined", allFoundBut({0, 9}), 70000, {{10, 120000, 0, 0, 40960}}},
      // Gaps of exactly the join gap are joined.
      {"a gap of exactly the join gap",
       allFoundBut({0, 9}),
       90000 - 20001,
       {{10, 120000, 0, 0, 40960}}},
      {"a gap one byte over",
       allFoundBut({0, 9}),
       90000 - 20001 - 1,
       {{10, 20001, 0, 0, 10000}, {90000, 120000, 3, 30000, 40960}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan plan = makePlan(fourSegments(), c.offsets, c.joinGap);
    EXPECT_EQ(plan.ranges, c.ranges);
    int64_t bytes = 0;
    int64_t decoded = 0;
    for (const FetchRange& r : c.ranges) {
      bytes += r.endByte - r.firstByte;
      decoded += r.contentEnd - r.contentBegin;
    }
    EXPECT_EQ(plan.fetchBytes, bytes);
    EXPECT_EQ(plan.copyBytes, 40960 - decoded);
    ASSERT_EQ(plan.blockOffsets.size(), 10u);
  }
}

TEST(DeltaPlan, EmptyContent) {
  Index index;
  index.blobSize = kShortestBlob;
  index.restarts = {deflateStart(), deflateEnd(0, kShortestBlob)};
  const Plan plan = makePlan(index, {});
  EXPECT_TRUE(plan.ranges.empty());
  EXPECT_EQ(plan.fetchBytes, 0);
  EXPECT_EQ(plan.copyBytes, 0);
}

}  // namespace
}  // namespace zelvar::delta
