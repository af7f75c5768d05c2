#include "cmd/zelvar-launcher/watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvar {
namespace {

using Clock = std::chrono::steady_clock;

// The one thread that watches every watchdog of the process. It sleeps
// until the earliest time one of them must be looked at; a watchdog whose
// transfer has stalled has its context cancelled and is dropped.
class WatchdogThread {
 public:
  void add(StallWatchdog* w) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    watched_.push_back(w);
    Clock::time_point next;
    (void)w->stalled(Clock::now(), next);
    // Only a look earlier than the planned wake needs the thread now.
    if (next < wake_) changed_.notify_one();
  }

  // After this returns the thread does not touch `w` again.
  void remove(StallWatchdog* w) {
    std::lock_guard lock(mu_);
    std::erase(watched_, w);
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      Clock::time_point now = Clock::now();
      wake_ = Clock::time_point::max();
      std::erase_if(watched_, [&](StallWatchdog* w) {
        Clock::time_point next;
        if (w->stalled(now, next)) {
          // Under the lock, so that the watchdog cannot be gone meanwhile;
          // cancelling only runs the context's quick wakers.
          w->context().cancel();
          return true;
        }
        wake_ = std::min(wake_, next);
        return false;
      });
      if (wake_ == Clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, wake_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<StallWatchdog*> watched_;
  Clock::time_point wake_ = Clock::time_point::max();
  bool started_ = false;
};

WatchdogThread& theWatchdogThread() {
  // Never destroyed: the thread may still wait when the process ends.
  static WatchdogThread* t = new WatchdogThread();
  return *t;
}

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
  theWatchdogThread().add(this);
}

StallWatchdog::~StallWatchdog() {
  ctx_.cancel();
  theWatchdogThread().remove(this);
}

bool StallWatchdog::stalled(Clock::time_point now, Clock::time_point& next) {
  Clock::time_point silentUntil = std::max(start_, meter_.last()) + limits_.stall;
  if (now >= silentUntil) return true;
  next = silentUntil;
  if (!hasFloor(limits_)) return false;
  if (now >= windowEnd_) {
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

}  // namespace zelvar
