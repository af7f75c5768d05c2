// The one parallel loop of the program: work items taken in a given order,
// largest first as a rule, by a number of workers, each the moment it is
// free. The launcher's downloads and hash cache, and the publisher's hashing
// and checks, all run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/result.h"

namespace zelvar {

// The order in which to take up items of the sizes `sizes`: those larger
// than `smallUpTo` first, the largest first (equal sizes in the order given),
// so that no large one is left to one worker at the end; then the others in
// the order given, so that neighbours (files of one folder) stay together.
// With smallUpTo below every size, simply the largest first.
std::vector<size_t> largestFirst(std::span<const int64_t> sizes, int64_t smallUpTo = -1);

// Calls work(item, worker) for every item of `order`, in that order, on
// `workers` threads, the calling thread among them and never more threads
// than items; `worker` (0..workers-1) tells which, for state of its own, so
// that no worker locks to keep it. A free worker takes the next item at
// once. Once a call returns false, no new one starts. Returns when every
// call has returned. `work` runs on several threads at once.
void forEachParallel(std::span<const size_t> order, int workers,
                     const std::function<bool(size_t item, int worker)>& work);

// The same with work that can fail: once a call fails, no new one starts,
// and of the failures the one of the smallest item is returned (items after
// it are not all worked on then).
Status forEachParallel(std::span<const size_t> order, int workers,
                       const std::function<Status(size_t item, int worker)>& work);

// 0, 1, ..., n-1: items in the order they come.
std::vector<size_t> inOrder(size_t n);

}  // namespace zelvar
