// The one timer of the process: a single thread, made on first use and
// kept, that wakes each alarm at the time the alarm asked for. Request
// deadlines (RequestContext) and the stall watchdogs of transfers both run
// on it, so that no wait for a time starts a thread of its own.
#pragma once

#include <chrono>
#include <optional>

namespace zelvar::platform {

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  // On the alarm thread, once the time that startAlarm or the previous ring
  // gave has come (`now` is at or past it): does what is due and returns
  // when to ring again, or nullopt for never. Runs under the alarm thread's
  // lock: must be quick, must not block, and must not start or stop an
  // alarm.
  virtual std::optional<Clock::time_point> ring(Clock::time_point now) = 0;

 protected:
  ~Alarm() = default;
};

// Has the alarm thread ring `alarm` at `at` (at once when it has passed).
// `alarm` must not be started already. Any thread.
void startAlarm(Alarm& alarm, Alarm::Clock::time_point at);

// After this returns, `alarm` is not ringing and never rings again; also
// for an alarm that asked for no more rings. Any thread but the alarm one.
void stopAlarm(Alarm& alarm);

}  // namespace zelvar::platform
