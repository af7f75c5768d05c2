#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/alarm.h"

namespace zelvar::platform {
namespace {

using Clock = Alarm::Clock;

// Sleeps until the earliest time an alarm asked for and rings every alarm
// that is due; an alarm that wants no more rings is dropped.
class AlarmThread {
 public:
  void start(Alarm* a, Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    alarms_.emplace_back(a, at);
    // Only a ring earlier than the planned wake needs the thread now.
    if (at < wake_) changed_.notify_one();
  }

  void stop(Alarm* a) {
    std::lock_guard lock(mu_);
    std::erase_if(alarms_, [a](const auto& entry) { return entry.first == a; });
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      Clock::time_point now = Clock::now();
      wake_ = Clock::time_point::max();
      std::erase_if(alarms_, [&](std::pair<Alarm*, Clock::time_point>& entry) {
        if (entry.second <= now) {
          // Under the lock, so that the alarm cannot be stopped and gone
          // meanwhile.
          std::optional<Clock::time_point> again = entry.first->ring(now);
          if (!again) return true;
          entry.second = *again;
        }
        wake_ = std::min(wake_, entry.second);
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
  std::vector<std::pair<Alarm*, Clock::time_point>> alarms_;
  Clock::time_point wake_ = Clock::time_point::max();
  bool started_ = false;
};

AlarmThread& theAlarmThread() {
  // Never destroyed: the thread may still wait when the process ends.
  static AlarmThread* t = new AlarmThread();
  return *t;
}

}  // namespace

void startAlarm(Alarm& alarm, Alarm::Clock::time_point at) { theAlarmThread().start(&alarm, at); }

void stopAlarm(Alarm& alarm) { theAlarmThread().stop(&alarm); }

}  // namespace zelvar::platform
