/*
 * Lets threads claim items from one shared counter, so a slow item holds up just its own thread,
 * and joins them all before reading the error kept.
 */
#include "cmd/zelvar-publish/parallel.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zelvar::publish {

Status forEachParallel(const std::vector<size_t>& order, int jobs,
                       const std::function<Status(size_t index, int thread)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::pair<size_t, Error>> first;  // guarded by mu
  auto loop = [&](int thread) {
    for (size_t k; !failed && (k = next++) < order.size();) {
      if (Status s = work(order[k], thread); !s) {
        std::lock_guard lock(mu);
        // Calls under way can still fail with a smaller index, which then replaces the error held.
        if (!first || order[k] < first->first) first.emplace(order[k], s.error());
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  // The calling thread is thread 0, so 8 jobs and 3 items start two more.
  for (int i = 1; i < jobs && static_cast<size_t>(i) < order.size(); ++i) {
    threads.emplace_back(loop, i);
  }
  loop(0);
  for (std::thread& t : threads) t.join();
  if (first) return first->second;
  return {};
}

}  // namespace zelvar::publish
