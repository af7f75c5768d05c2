// The sign of life of a long build: one progress line, redrawn in place on
// a terminal, or repeated now and then into a log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/mutex.h"

namespace zelvar::publish {

// Where progress goes: text written as it is, "\r" included. A null `write`
// shows nothing.
struct ProgressOutput {
  std::function<void(std::string_view text)> write;
  bool terminal = false;  // redraw one line in place; otherwise a line now and then
};

struct ProgressSnapshot {
  std::string_view phase;  // "hashing", "compressing"
  int64_t files = 0;
  int64_t totalFiles = 0;
  int64_t bytes = 0;
  int64_t totalBytes = 0;
  double seconds = 0;  // since the phase began
};

// The progress line, e.g.
//   "compressing   12/1800 files   123.0/1050.0 MiB   35.2 MiB/s   0:27 left"
// The rate is the phase's average; time left is "--:--" until there is one.
std::string progressLine(const ProgressSnapshot& s);

// Shows the progress of one phase after another. A thread of its own draws
// the line every quarter second on a terminal, and writes it every
// kLogInterval otherwise; add() may be called from any thread, the rest
// from the thread that made the object.
class Progress {
 public:
  static constexpr std::chrono::seconds kLogInterval{5};

  explicit Progress(ProgressOutput output);
  // Ends the display (see finish()).
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts counting a new phase from zero. On a terminal the line is drawn
  // at once, and the previous phase's last state is drawn before it.
  void begin(std::string_view phase, int64_t totalFiles, int64_t totalBytes) EXCLUDES(mu_);
  void add(int64_t files, int64_t bytes) {
    files_.fetch_add(files, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Stops the display; on a terminal the line is drawn in its final state
  // and then cleared, so that what is printed next starts on a clean line.
  void finish() EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  void run() EXCLUDES(mu_);
  // Writes the line for now.
  void draw() REQUIRES(mu_);

  ProgressOutput out_;
  std::atomic<int64_t> files_{0};
  std::atomic<int64_t> bytes_{0};
  Mutex mu_;
  std::condition_variable_any wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool begun_ GUARDED_BY(mu_) = false;
  std::string phase_ GUARDED_BY(mu_);
  int64_t totalFiles_ GUARDED_BY(mu_) = 0;
  int64_t totalBytes_ GUARDED_BY(mu_) = 0;
  Clock::time_point started_ GUARDED_BY(mu_);
  size_t drawn_ GUARDED_BY(mu_) = 0;  // length of the line on the terminal now
  std::thread thread_;
};

}  // namespace zelvar::publish
