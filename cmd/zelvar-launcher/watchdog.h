// The stall watchdog of a blob fetch: it cancels the fetch's request once
// no data has arrived for a while.
//
// Reads tell it of data through a StallKick, which keeps the time of the
// latest data. The watchdog looks at that only when its countdown runs out,
// and counts again from that time when data came meanwhile: the same
// verdict as restarting the countdown at every read, without waking anyone
// per read. One thread, made on first use and kept, serves the watchdogs of
// every fetch of the process, so that a fetch starts no thread of its own.
#pragma once

#include <atomic>
#include <chrono>

#include "internal/platform/http.h"

namespace zelvar {

// What reads set whenever data arrives.
class StallKick {
 public:
  // Data arrived now. Never waits. Any thread.
  void signal() {
    last_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                std::memory_order_release);
  }
  // The time of the latest signal; the clock's epoch before any. Any thread.
  std::chrono::steady_clock::time_point last() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_.load(std::memory_order_acquire)));
  }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// Cancels `ctx` once `limit` has passed, counted from the watchdog's start
// or from the latest signal on `kick`, whichever is later. Watches from
// construction until the context ends or the destructor runs; the
// destructor cancels the context, and nothing of the watchdog runs once it
// has returned. `ctx` and `kick` must outlive it. Any thread.
class StallWatchdog {
 public:
  StallWatchdog(platform::RequestContext& ctx, const StallKick& kick,
                std::chrono::milliseconds limit);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // When the countdown runs out, as things stand.
  std::chrono::steady_clock::time_point expiry() const;
  platform::RequestContext& context() { return ctx_; }

 private:
  platform::RequestContext& ctx_;
  const StallKick& kick_;
  const std::chrono::milliseconds limit_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace zelvar
