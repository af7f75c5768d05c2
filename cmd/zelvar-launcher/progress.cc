/*
 * Formats transfer counters as a single line and redraws it from a background thread. That thread
 * holds references to the caller's three atomics, so they must outlive it. It sleeps between
 * redraws on a condition variable, and stop() sets a flag under mu_, wakes the thread and joins
 * it.
 */
#include "cmd/zelvar-launcher/progress.h"

#include <algorithm>
#include <cmath>

#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"

namespace zelvar {

std::string progressLine(int64_t done, int64_t total, int64_t received, double elapsedSeconds) {
  constexpr double kMiB = 1.0 / 1048576.0;
  double percent = 100.0;
  if (total >= 1) {
    // Flooring whole tenths keeps the figure from rounding up: 2 of 3 bytes gives 666, so 66.6,
    // where %.1f alone would print 66.7.
    double tenths = std::floor(1000.0 * static_cast<double>(done) / static_cast<double>(total));
    // Near the end of a large total the quotient rounds up to 1.
    if (done < total) tenths = std::min(tenths, 999.0);
    percent = tenths / 10.0;
  }
  double totalMiB = static_cast<double>(total) * kMiB;
  double doneMiB = static_cast<double>(done) * kMiB;
  if (done < total) {
    doneMiB = std::floor(doneMiB * 10.0) / 10.0;
    // With 10.01 of 10.04 MiB both figures would print as 10.0, so done drops to 9.9. The 0.1
    // bound keeps a small download from going negative.
    if (doneMiB >= 0.1 && format("%.1f", doneMiB) == format("%.1f", totalMiB)) doneMiB -= 0.1;
  }
  double speed = static_cast<double>(received) * kMiB / elapsedSeconds;
  return format("\r  %5.1f%%  %6.1f / %.1f МБ  %5.1f МБ/с   ", percent, doneMiB, totalMiB, speed);
}

namespace {

// Prints progressLine for the time since `start`, without a line feed.
void printProgress(int64_t done, int64_t total, int64_t received,
                   std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  int64_t ns = elapsed.count();
  double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  say(progressLine(done, total, received, seconds));
}

}  // namespace

ProgressReporter::ProgressReporter(const std::atomic<int64_t>& done,
                                   const std::atomic<int64_t>& received,
                                   const std::atomic<int64_t>& total) {
  thread_ = std::thread([this, &done, &received, &total] {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    auto tick = timings().progressTick;
    std::chrono::steady_clock::time_point next = start + tick;
    while (!stoppedBefore(next)) {
      printProgress(done.load(), total.load(), received.load(), start);
      // Ticks missed while printing are dropped, not made up for.
      next += tick;
      if (auto now = std::chrono::steady_clock::now(); next < now) next = now + tick;
    }
    printProgress(done.load(), total.load(), received.load(), start);
    say("\n");
  });
}

ProgressReporter::~ProgressReporter() { stop(); }

bool ProgressReporter::stoppedBefore(std::chrono::steady_clock::time_point deadline) {
  MutexLock hold(mu_);
  while (!stopping_) {
    // A wake-up without the flag waits again. After a timeout the flag still decides, since stop()
    // may have set it just then.
    if (wake_.wait_until(mu_, deadline) == std::cv_status::timeout) return stopping_;
  }
  return true;
}

void ProgressReporter::stop() {
  if (!thread_.joinable()) return;
  {
    // Under the lock the flag cannot change between the thread's check and its wait, which would
    // lose the wake-up. The lock is released before join(), because the thread needs it to finish.
    MutexLock hold(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

}  // namespace zelvar
