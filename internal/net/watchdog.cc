/*
 * Decides when a transfer has stalled and cancels its context. The constructor starts an alarm;
 * each ring asks stalled for a verdict, then either cancels and ends the alarm or returns the next
 * time to look. The window fields need no lock, since the constructor uses them before startAlarm
 * and only rings do afterwards.
 */
#include "internal/net/watchdog.h"

#include <algorithm>

namespace zelvar::net {
namespace {

using Clock = std::chrono::steady_clock;

bool hasFloor(const StallLimits& l) { return l.floor > 0 && l.window.count() > 0; }

}  // namespace

StallWatchdog::StallWatchdog(platform::RequestContext& ctx, const TransferMeter& meter,
                             StallLimits limits)
    : ctx_(ctx),
      meter_(meter),
      limits_(limits),
      start_(Clock::now()),
      windowEnd_(start_ + limits.window),
      windowBase_(meter.total()) {
  Clock::time_point first;
  if (stalled(start_, first)) first = start_;
  platform::startAlarm(*this, first);
}

StallWatchdog::~StallWatchdog() {
  ctx_.cancel();
  // Waits out a ring under way, which still uses the members.
  platform::stopAlarm(*this);
}

std::optional<Clock::time_point> StallWatchdog::ring(Clock::time_point now) {
  Clock::time_point next;
  if (!stalled(now, next)) return next;
  // Cancelling only runs the context's quick wakers.
  ctx_.cancel();
  return std::nullopt;
}

bool StallWatchdog::stalled(Clock::time_point now, Clock::time_point& next) {
  Clock::time_point silentUntil = std::max(start_, meter_.last()) + limits_.stall;
  if (now >= silentUntil) return true;
  next = silentUntil;
  if (!hasFloor(limits_)) return false;
  if (now >= windowEnd_) {
    // With a floor of 1000 and a window of 60000 ms, 59999 new bytes are too few and 60000 pass.
    int64_t total = meter_.total();
    // A watchdog thread that woke late lets the window run longer, which
    // only ever helps the transfer.
    if (total - windowBase_ < limits_.floor * limits_.window.count() / 1000) return true;
    windowBase_ = total;
    windowEnd_ = now + limits_.window;
  }
  next = std::min(next, windowEnd_);
  return false;
}

}  // namespace zelvar::net
