/*
 * Counts finished work in atomics that workers add to without a lock, while one thread wakes at
 * intervals, turns the counts into a line and writes it. The mutex covers the phase data, the stop
 * flag and the writing, so text from begin(), finish() and the thread does not mix. Without a
 * write function no thread is started and nothing is written.
 */
#include "cmd/zelvar-publish/progress.h"

#include <cstdio>

namespace zelvar::publish {
namespace {

constexpr double kMiB = 1048576.0;
constexpr std::chrono::milliseconds kRedrawInterval{250};

std::string duration(double seconds) {
  // Rounds to whole seconds: 59.6 becomes 60 and shows as 1:00, 3725 shows as 1:02:05.
  const auto s = static_cast<int64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return text;
}

}  // namespace

std::string progressLine(const ProgressSnapshot& s) {
  // Below a tenth of a second, or before any byte, the rate says nothing.
  const bool rated = s.seconds >= 0.1 && s.bytes > 0;
  const double rate = rated ? static_cast<double>(s.bytes) / s.seconds : 0;
  std::string left = "--:--";
  if (rated) {
    // More bytes than announced count as nothing left, not as negative time.
    left = duration(static_cast<double>(std::max<int64_t>(0, s.totalBytes - s.bytes)) / rate);
  }
  char text[160];
  const int width = static_cast<int>(std::to_string(s.totalFiles).size());
  std::snprintf(
      text, sizeof text, "%-11.*s %*lld/%lld files   %.1f/%.1f MiB   %.1f MiB/s   %s left",
      static_cast<int>(s.phase.size()), s.phase.data(), width, static_cast<long long>(s.files),
      static_cast<long long>(s.totalFiles), static_cast<double>(s.bytes) / kMiB,
      static_cast<double>(s.totalBytes) / kMiB, rate / kMiB, left.c_str());
  return text;
}

Progress::Progress(ProgressOutput output) : out_(std::move(output)) {
  if (out_.write) thread_ = std::thread([this] { run(); });
}

Progress::~Progress() { finish(); }

// add() takes no lock, so the previous phase's workers must be done by now, or their late counts
// land in the new phase.
void Progress::begin(std::string_view phase, int64_t totalFiles, int64_t totalBytes) {
  MutexLock hold(mu_);
  phase_ = phase;
  totalFiles_ = totalFiles;
  totalBytes_ = totalBytes;
  files_ = 0;
  bytes_ = 0;
  started_ = Clock::now();
  begun_ = true;
  if (out_.write && out_.terminal) draw();
}

void Progress::finish() {
  {
    // The lock is dropped before join(), for run() needs it to see stop_ and end; a second call
    // returns here.
    MutexLock hold(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  MutexLock hold(mu_);
  if (out_.write && out_.terminal && drawn_ > 0) {
    std::string blank(drawn_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    out_.write(blank);
  }
}

void Progress::draw() {
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  std::string line =
      progressLine({phase_, files_.load(), totalFiles_, bytes_.load(), totalBytes_, seconds});
  if (!out_.terminal) {
    out_.write(line + "\n");
    return;
  }
  // Spaces wipe what is left of a longer line drawn before.
  const size_t length = line.size();
  // After a line of 70 characters, one of 66 gets four spaces, and drawn_ becomes 66, since the
  // rest is blank by then.
  if (length < drawn_) line.append(drawn_ - length, ' ');
  line.insert(line.begin(), '\r');
  out_.write(line);
  drawn_ = length;
}

void Progress::run() {
  const auto interval = out_.terminal
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(kRedrawInterval)
                            : std::chrono::milliseconds(kLogInterval);
  MutexLock hold(mu_);
  while (!stop_) {
    wake_.wait_for(mu_, interval);
    if (!stop_ && begun_) draw();
  }
}

}  // namespace zelvar::publish
