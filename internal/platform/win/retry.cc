/*
 * Pauses are worked out from the time already waited; the budget is one atomic count.
 */
#include "internal/platform/win/retry.h"

#include <windows.h>

#include <algorithm>

namespace zelvar::platform {

uint32_t retryPause(FileOp op, unsigned long error, uint32_t waited) {
  bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
              (op == FileOp::kRenameOrOpen && error == ERROR_ACCESS_DENIED);
  if (!held || waited >= kMaxWaitPerCall) return 0;
  // Pausing as long as already waited doubles the total: 20, 20, 40, 80, 160, then 250 each; at
  // 1820 only 180 remains.
  return std::min(std::clamp<uint32_t>(waited, 20, 250), kMaxWaitPerCall - waited);
}

uint32_t WaitBudget::take(uint32_t ms) {
  uint32_t left = left_.load();
  uint32_t taken = 0;
  do {
    taken = std::min(ms, left);
  } while (!left_.compare_exchange_weak(left, left - taken));
  return taken;
}

WaitBudget& wastedWaits() {
  static WaitBudget budget(kWastedWaitBudget);
  return budget;
}

}  // namespace zelvar::platform
