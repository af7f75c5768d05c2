#include "cmd/zelvar-launcher/download.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "cmd/zelvar-launcher/blob_fetch.h"
#include "cmd/zelvar-launcher/channel.h"
#include "cmd/zelvar-launcher/progress.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"
#include "internal/platform/fs.h"

namespace zelvar {
namespace {

constexpr int kWorkers = 4;
constexpr int kAttempts = 3;

// Hands the jobs out in their order, each to the first worker that asks:
// a free worker takes the next job at once, and no job waits while a
// worker is free. Any thread.
class jobQueue {
 public:
  explicit jobQueue(std::vector<dist::File> jobs) : jobs_(std::move(jobs)) {}
  // A copy of the next job; nullopt once all are taken.
  std::optional<dist::File> take() {
    size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) return std::nullopt;
    return jobs_[i];
  }

 private:
  const std::vector<dist::File> jobs_;
  std::atomic<size_t> next_{0};
};

// Takes jobs until none is left; reports each job that fails every attempt.
void downloadWorker(const std::string& baseURL, const platform::Dir& temp, jobQueue& jobs,
                    channel<Error>& errors, std::atomic<int64_t>& done) {
  while (std::optional<dist::File> job = jobs.take()) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      fetchResult r = fetchBlob(baseURL, *job, done, temp, job->SHA256);
      if (r.status) break;
      done.fetch_sub(r.received);
      std::this_thread::sleep_for(attempt * timings().retryPauseUnit);
      if (attempt == kAttempts) errors.trySend(errorf("%s: %w", job->Path, r.status.error()));
    }
  }
}

}  // namespace

std::string tmpPath(const std::string& gameDir, const std::string& hash) {
  return platform::joinPath(platform::joinPath(gameDir, kTempArea), hash);
}

std::vector<dist::File> downloadJobs(const std::vector<dist::File>& files) {
  std::vector<dist::File> jobs;
  std::set<std::string> seen;
  for (const dist::File& f : files) {
    if (seen.insert(f.SHA256).second) jobs.push_back(f);
  }
  std::sort(jobs.begin(), jobs.end(),
            [](const dist::File& a, const dist::File& b) { return a.GzSize > b.GzSize; });
  return jobs;
}

Status download(const std::string& baseURL, const platform::Dir& temp,
                const std::vector<dist::File>& files, int64_t total) {
  std::vector<dist::File> jobs = downloadJobs(files);
  std::atomic<int64_t> done{0};
  progressReporter progress(done, total);

  channel<Error> errors(jobs.size());
  jobQueue queue(std::move(jobs));
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back(downloadWorker, std::cref(baseURL), std::cref(temp), std::ref(queue),
                         std::ref(errors), std::ref(done));
  }
  for (std::thread& w : workers) w.join();
  // Only now: the last line must count every byte the workers received.
  progress.stop();

  errors.close();
  if (std::optional<Error> first = errors.tryReceive()) return *first;
  return {};
}

}  // namespace zelvar
