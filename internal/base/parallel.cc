/*
 * Runs work items on several threads that share one atomic position in the order and one stop
 * flag. The Status overload is built on the bool one: it stores a failure in EarliestError, then
 * returns false to stop the loop, and reads the stored error once all threads have been joined.
 */
#include "internal/base/parallel.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/mutex.h"

namespace zelvar {
namespace {

// Keeps the error of the earliest item in the order that failed, from any
// thread.
class EarliestError {
 public:
  void offer(size_t item, const Error& e) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    // Item numbers are compared, not places in the order: with order 5, 2, a failure of 2 replaces
    // one of 5.
    if (!earliest_ || item < earliest_->first) earliest_.emplace(item, e);
  }
  Status take() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    if (earliest_) return earliest_->second;
    return {};
  }

 private:
  Mutex mu_;
  std::optional<std::pair<size_t, Error>> earliest_ GUARDED_BY(mu_);
};

}  // namespace

std::vector<size_t> inOrder(size_t n) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  return order;
}

std::vector<size_t> largestFirst(std::span<const int64_t> sizes, int64_t smallUpTo) {
  std::vector<size_t> order = inOrder(sizes.size());
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const bool largeA = sizes[a] > smallUpTo;
    const bool largeB = sizes[b] > smallUpTo;
    if (largeA != largeB) return largeA;
    // Two small items compare as equal, and the stable sort leaves them as they came: sizes 5,
    // 100, 3, 200 with smallUpTo 10 give 3, 1, 0, 2.
    return largeA && sizes[a] > sizes[b];
  });
  return order;
}

void forEachParallel(std::span<const size_t> order, int workers,
                     const std::function<bool(size_t item, int worker)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto loop = [&](int worker) {
    // The increment hands each position to one worker only. The flag is tested first, so a stopped
    // loop claims nothing more.
    for (size_t k; !stopped.load(std::memory_order_relaxed) && (k = next++) < order.size();) {
      if (!work(order[k], worker)) stopped = true;
    }
  };
  std::vector<std::thread> threads;
  // The caller is worker 0, so threads count from 1: three items and eight workers start two
  // threads.
  for (int i = 1; i < workers && static_cast<size_t>(i) < order.size(); ++i) {
    threads.emplace_back(loop, i);
  }
  loop(0);
  for (std::thread& t : threads) t.join();
}

Status forEachParallel(std::span<const size_t> order, int workers,
                       const std::function<Status(size_t item, int worker)>& work) {
  EarliestError earliest;
  forEachParallel(order, workers, [&](size_t item, int worker) {
    Status s = work(item, worker);
    if (s) return true;
    earliest.offer(item, s.error());
    return false;
  });
  return earliest.take();
}

}  // namespace zelvar
