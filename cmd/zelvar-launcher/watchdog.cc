#include "cmd/zelvar-launcher/watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvar {
namespace {

// The one thread that watches every watchdog of the process. It sleeps
// until the earliest expiry; a watchdog whose time has come has its context
// cancelled and is dropped.
class WatchdogThread {
 public:
  void add(StallWatchdog* w) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    watched_.push_back(w);
    // Only an expiry earlier than the planned wake needs the thread now.
    if (w->expiry() < wake_) changed_.notify_one();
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
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
      wake_ = std::chrono::steady_clock::time_point::max();
      std::erase_if(watched_, [&](StallWatchdog* w) {
        std::chrono::steady_clock::time_point expiry = w->expiry();
        if (expiry <= now) {
          // Under the lock, so that the watchdog cannot be gone meanwhile;
          // cancelling only runs the context's quick wakers.
          w->context().cancel();
          return true;
        }
        wake_ = std::min(wake_, expiry);
        return false;
      });
      if (wake_ == std::chrono::steady_clock::time_point::max()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, wake_);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<StallWatchdog*> watched_;
  std::chrono::steady_clock::time_point wake_ = std::chrono::steady_clock::time_point::max();
  bool started_ = false;
};

WatchdogThread& theWatchdogThread() {
  // Never destroyed: the thread may still wait when the process ends.
  static WatchdogThread* t = new WatchdogThread();
  return *t;
}

}  // namespace

StallWatchdog::StallWatchdog(platform::RequestContext& ctx, const StallKick& kick,
                             std::chrono::milliseconds limit)
    : ctx_(ctx), kick_(kick), limit_(limit), start_(std::chrono::steady_clock::now()) {
  theWatchdogThread().add(this);
}

StallWatchdog::~StallWatchdog() {
  ctx_.cancel();
  theWatchdogThread().remove(this);
}

std::chrono::steady_clock::time_point StallWatchdog::expiry() const {
  return std::max(start_, kick_.last()) + limit_;
}

}  // namespace zelvar
