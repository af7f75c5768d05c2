// The one parallel loop of the publisher: work items on a number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::publish {

// Calls work(index, thread) for every index of `order`, in that order, on
// `jobs` threads, the calling thread among them; `thread` (0..jobs-1) tells
// which, for state of its own. Once a call fails, no new one starts. Of the
// failures, the one of the smallest index is returned (indexes after it are
// not all worked on then).
Status forEachParallel(const std::vector<size_t>& order, int jobs,
                       const std::function<Status(size_t index, int thread)>& work);

}  // namespace zelvar::publish
