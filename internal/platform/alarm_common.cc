#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/alarm.h"

namespace zelvar::platform {
namespace {

using Clock = Alarm::Clock;

// Sleeps until the earliest time an alarm asked for and rings every alarm
// that is due; an alarm that wants no more rings is dropped.
class AlarmThread {
 public:
  void start(Alarm* a, Clock::time_point at) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    if (!started_) {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    alarms_.emplace_back(a, at);
    // Only a ring earlier than the planned wake needs the thread now.
    if (at < wake_) changed_.notify_one();
  }

  void stop(Alarm* a) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    std::erase_if(alarms_, [a](const auto& entry) { return entry.first == a; });
  }

 private:
  void serve() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    for (;;) {
      ringDue(Clock::now());
      if (wake_ == Clock::time_point::max()) {
        changed_.wait(mu_);
      } else {
        changed_.wait_until(mu_, wake_);
      }
    }
  }

  // Rings every alarm due at `now`, under the lock, so that none can be
  // stopped and gone meanwhile; drops those that want no more rings, and
  // sets the next wake.
  void ringDue(Clock::time_point now) REQUIRES(mu_) {
    wake_ = Clock::time_point::max();
    for (auto entry = alarms_.begin(); entry != alarms_.end();) {
      if (entry->second <= now) {
        std::optional<Clock::time_point> again = entry->first->ring(now);
        if (!again) {
          entry = alarms_.erase(entry);
          continue;
        }
        entry->second = *again;
      }
      wake_ = std::min(wake_, entry->second);
      ++entry;
    }
  }

  Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::pair<Alarm*, Clock::time_point>> alarms_ GUARDED_BY(mu_);
  Clock::time_point wake_ GUARDED_BY(mu_) = Clock::time_point::max();
  bool started_ GUARDED_BY(mu_) = false;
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
