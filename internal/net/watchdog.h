// The stall watchdog of a blob fetch: it cancels the fetch's request once
// no data has arrived for a while, or once data comes so slowly that the
// fetch would take hours (a drip of a byte now and then never stalls).
//
// The transport tells it of every byte of the response through a
// TransferMeter, which keeps the time of the latest byte and the count of
// all. The watchdog looks at those only when its countdown runs out or a
// window of the speed floor ends: the same verdict as restarting the
// countdown at every byte, without waking anyone per read. The process's one
// timer thread (platform/alarm.h) looks at them, so that a fetch starts no
// thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/platform/alarm.h"
#include "internal/platform/http.h"

namespace zelvar::net {

// What the transport sets whenever bytes of the response arrive: the head's
// as well as the body's.
class TransferMeter {
 public:
  // `bytes` arrived now. Never waits. Any thread.
  void received(int64_t bytes) {
    total_.fetch_add(bytes, std::memory_order_relaxed);
    last_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                std::memory_order_release);
  }
  // The time of the latest bytes; the clock's epoch before any. Any thread.
  std::chrono::steady_clock::time_point last() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_.load(std::memory_order_acquire)));
  }
  // Every byte received so far. Any thread.
  int64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::chrono::steady_clock::rep> last_{0};
  std::atomic<int64_t> total_{0};
};

// When a transfer counts as stalled.
struct StallLimits {
  // No byte for this long, counted from the watchdog's start or the latest
  // byte, whichever is later.
  std::chrono::milliseconds stall{30000};
  // Fewer than `floor` bytes a second on average over a window of this
  // length: each window from the watchdog's start on, one after the other.
  // A floor of 0 or less, or a window of 0, sets no floor.
  std::chrono::milliseconds window{60000};
  int64_t floor = 0;
};

// Cancels `ctx` once the transfer that `meter` measures stalls by `limits`.
// Watches from construction until the context ends or the destructor runs;
// the destructor cancels the context, and nothing of the watchdog runs once
// it has returned. `ctx` and `meter` must outlive it. Any thread.
class StallWatchdog final : private platform::Alarm {
 public:
  StallWatchdog(platform::RequestContext& ctx, const TransferMeter& meter, StallLimits limits);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

 private:
  // The verdict at `now`. True: the transfer has stalled (nothing is
  // changed). False: `next` is set to when to look again, and a window that
  // has ended is closed. One thread at a time.
  bool stalled(std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::time_point& next);
  // On the alarm thread: cancels the context once the transfer has stalled.
  std::optional<Clock::time_point> ring(Clock::time_point now) override;

  platform::RequestContext& ctx_;
  const TransferMeter& meter_;
  const StallLimits limits_;
  const std::chrono::steady_clock::time_point start_;
  // The window of the speed floor under way: when it ends, and the meter's
  // count when it began.
  std::chrono::steady_clock::time_point windowEnd_;
  int64_t windowBase_ = 0;
};

}  // namespace zelvar::net
