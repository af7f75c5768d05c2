// The progress line of a download and the task that redraws it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "internal/base/mutex.h"

namespace zelvar {

// "\r  %5.1f%%  %6.1f / %.1f МБ  %5.1f МБ/с   ": how much of `total` is
// `done`, in percent (100.0 when total is below 1), done and total in MiB,
// and the speed: `received` MiB over `elapsedSeconds`. The line claims the
// end only once it is there: the percent is rounded down, so that 100.0
// means every byte, and done, rounded down too, never shows the total's
// figure while a byte is missing.
std::string progressLine(int64_t done, int64_t total, int64_t received, double elapsedSeconds);

// Redraws the progress line of `done` against `total` (which may grow), at the speed of
// `received`, every tick of timings().progressTick until stop(), which
// prints the line once more with a line feed and returns after the last
// write. Only this task writes to the console while it runs.
class ProgressReporter {
 public:
  ProgressReporter(const std::atomic<int64_t>& done, const std::atomic<int64_t>& received,
                   const std::atomic<int64_t>& total);
  ~ProgressReporter();  // stops it, if stop() was not called
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void stop() EXCLUDES(mu_);

 private:
  // Whether stop() was called, waiting for it until `deadline` at most.
  bool stoppedBefore(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any wake_;  // stop() wakes the task with it
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace zelvar
