#include "internal/delta/plan.h"

#include "internal/delta/search.h"

namespace zelvar::delta {

Plan makePlan(const Index& index, std::vector<int64_t> blockOffsets, int64_t joinGap) {
  Plan plan;
  blockOffsets.resize(index.blocks.size(), kNotFound);
  // missingBefore[k]: blocks before block k that were not found.
  std::vector<size_t> missingBefore(index.blocks.size() + 1, 0);
  for (size_t k = 0; k < index.blocks.size(); ++k) {
    if (blockOffsets[k] < 0) blockOffsets[k] = kNotFound;
    missingBefore[k + 1] = missingBefore[k] + (blockOffsets[k] == kNotFound ? 1 : 0);
  }
  for (size_t i = 0; i + 1 < index.restarts.size(); ++i) {
    const Restart& from = index.restarts[i];
    const Restart& to = index.restarts[i + 1];
    if (to.contentOffset <= from.contentOffset) continue;  // empty content: nothing to decode
    const size_t first = static_cast<size_t>(from.contentOffset >> index.blockShift);
    const size_t last = static_cast<size_t>((to.contentOffset - 1) >> index.blockShift);
    if (missingBefore[last + 1] == missingBefore[first]) continue;
    FetchRange* prev = plan.ranges.empty() ? nullptr : &plan.ranges.back();
    // The next segment, or one close enough that those between are fetched
    // and decoded too: the range goes on.
    if (prev != nullptr &&
        (prev->contentEnd == from.contentOffset || from.firstByte() - prev->endByte <= joinGap)) {
      prev->endByte = to.endByte();
      prev->contentEnd = to.contentOffset;
    } else {
      plan.ranges.push_back(
          FetchRange{from.firstByte(), to.endByte(), i, from.contentOffset, to.contentOffset});
    }
  }
  plan.copyBytes = index.contentSize;
  for (const FetchRange& r : plan.ranges) {
    plan.fetchBytes += r.endByte - r.firstByte;
    plan.copyBytes -= r.contentEnd - r.contentBegin;
  }
  plan.blockOffsets = std::move(blockOffsets);
  return plan;
}

}  // namespace zelvar::delta
