#include "internal/base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace zelvar {
namespace {

TEST(LargestFirst, OrdersLargeItemsBySizeAndKeepsSmallOnesInPlace) {
  const int64_t mib = 1 << 20;
  struct {
    std::vector<int64_t> sizes;
    int64_t smallUpTo;
    std::vector<size_t> want;
  } cases[] = {
      {{}, -1, {}},
      {{10, 2 * mib, 5, 3 * mib, mib, 0}, mib, {3, 1, 0, 2, 4, 5}},
      // Every item counts as large: the largest first, ties as given.
      {{10, 30, 10, 0, 30}, -1, {1, 4, 0, 2, 3}},
      // None does: the order given.
      {{10, 30, 5}, 100, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(largestFirst(c.sizes, c.smallUpTo), c.want) << c.want.size();
  }
}

TEST(ForEachParallel, EveryItemOnceEachWorkerItsOwnNumber) {
  for (int workers : {1, 3, 8}) {
    for (size_t items : {0u, 1u, 2u, 100u}) {
      std::vector<std::atomic<int>> calls(items);
      std::mutex mu;
      std::set<int> seen;
      forEachParallel(inOrder(items), workers, [&](size_t item, int worker) {
        ++calls[item];
        std::lock_guard lock(mu);
        seen.insert(worker);
        return true;
      });
      for (size_t i = 0; i < items; ++i) EXPECT_EQ(calls[i], 1) << i;
      for (int w : seen) EXPECT_TRUE(w >= 0 && w < workers && static_cast<size_t>(w) < items) << w;
    }
  }
}

TEST(ForEachParallel, OneWorkerTakesTheItemsInTheOrderGiven) {
  std::vector<size_t> taken;
  forEachParallel(std::vector<size_t>{2, 0, 1}, 1, [&](size_t item, int) {
    taken.push_back(item);
    return true;
  });
  EXPECT_EQ(taken, (std::vector<size_t>{2, 0, 1}));
}

TEST(ForEachParallel, NothingStartsAfterAFailureAndTheEarliestItemsFailureWins) {
  // One worker: item 5 fails, and nothing after it in the order starts.
  std::vector<size_t> taken;
  Status s = forEachParallel(inOrder(10), 1, [&](size_t item, int) -> Status {
    taken.push_back(item);
    if (item == 5) return Error("five");
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "five");
  EXPECT_EQ(taken.size(), 6u);

  // Several fail at once: the one of the smallest item is told, whichever
  // ended first.
  std::atomic<int> arrived{0};
  s = forEachParallel(std::vector<size_t>{3, 1}, 2, [&](size_t item, int) -> Status {
    ++arrived;
    while (arrived < 2) std::this_thread::yield();
    return Error(item == 1 ? "one" : "three");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "one");
}

}  // namespace
}  // namespace zelvar
