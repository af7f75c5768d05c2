#include "cmd/zelvar-launcher/download.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "cmd/zelvar-launcher/blob_fetch.h"
#include "cmd/zelvar-launcher/partial_blob.h"
#include "cmd/zelvar-launcher/progress.h"
#include "cmd/zelvar-launcher/state.h"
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
class JobQueue {
 public:
  explicit JobQueue(std::vector<dist::File> jobs) : jobs_(std::move(jobs)) {}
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

// Keeps the first error offered to it, from any thread.
class FirstError {
 public:
  void offer(Error e) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(e);
  }
  // The error kept, once no thread offers any more.
  std::optional<Error> take() { return std::move(first_); }

 private:
  std::mutex mu_;
  std::optional<Error> first_;
};

// Whether the temp area holds the whole blob of `job` already, checked by
// its size and hash. One that fails the check is removed, and with it what
// `done` counted for it.
bool alreadyThere(const platform::Dir& temp, const dist::File& job, std::atomic<int64_t>& done) {
  Result<platform::FileInfo> info = temp.stat(job.sha256);
  if (!info || !info->isRegular) return false;
  if (info->size == job.size) {
    Result<platform::File> file = temp.openRegular(job.sha256);
    // No further than the size checked, should the file have grown since.
    Result<std::string> hash = file ? hashOfSize(*file, job.size) : file.error();
    if (hash && *hash == job.sha256) return true;
  }
  (void)temp.remove(job.sha256);
  discardPartial(temp, job.sha256);
  done.fetch_sub(job.gzSize);
  return false;
}

// Takes jobs until none is left; offers `failure` the error of each job that
// fails every attempt.
void downloadWorker(const std::string& baseURL, const platform::Dir& temp, JobQueue& jobs,
                    FirstError& failure, std::atomic<int64_t>& done,
                    std::atomic<int64_t>& received) {
  while (std::optional<dist::File> job = jobs.take()) {
    if (alreadyThere(temp, *job, done)) continue;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      // A failed attempt leaves what it can for the next to go on from.
      FetchResult r =
          fetchBlob(baseURL, *job, done, temp, job->sha256, /*resumable=*/true, &received);
      if (r.status) break;
      std::this_thread::sleep_for(attempt * timings().retryPauseUnit);
      if (attempt == kAttempts) failure.offer(errorf("%s: %w", job->path, r.status.error()));
    }
  }
}

}  // namespace

void tidyTempArea(const platform::Dir& temp, const std::vector<dist::File>& jobs) {
  // Views of the jobs' hashes: a game of many small files has many jobs.
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(jobs.size());
  for (const dist::File& job : jobs) wanted.insert(job.sha256);
  // A blob, or a partial fetch of one: its hash, and a suffix.
  auto isWanted = [&wanted](std::string_view name) {
    for (std::string_view suffix :
         {std::string_view(kPartSuffix), std::string_view(kResumeSuffix)}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    }
    return wanted.contains(name);
  };
  for (const platform::DirEntry& e : temp.list(platform::WalkInfo::kKindOnly)) {
    if (!e.info.isRegular || !isWanted(e.name)) (void)temp.removeTree(e.name);
  }
}

std::vector<dist::File> downloadJobs(const std::vector<dist::File>& files) {
  std::vector<dist::File> jobs;
  std::set<std::string> seen;
  for (const dist::File& f : files) {
    if (seen.insert(f.sha256).second) jobs.push_back(f);
  }
  std::sort(jobs.begin(), jobs.end(),
            [](const dist::File& a, const dist::File& b) { return a.gzSize > b.gzSize; });
  return jobs;
}

Status download(const std::string& baseURL, const platform::Dir& temp,
                const std::vector<dist::File>& files, int64_t total) {
  std::vector<dist::File> jobs = downloadJobs(files);
  tidyTempArea(temp, jobs);
  // What earlier passes left counts as done from the first line on.
  int64_t onDisk = 0;
  for (const dist::File& job : jobs) onDisk += bytesOnDisk(temp, job.sha256, job);
  std::atomic<int64_t> done{onDisk};
  // The speed counts only what this run downloads.
  std::atomic<int64_t> received{0};
  ProgressReporter progress(done, received, total);

  FirstError failure;
  JobQueue queue(std::move(jobs));
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back(downloadWorker, std::cref(baseURL), std::cref(temp), std::ref(queue),
                         std::ref(failure), std::ref(done), std::ref(received));
  }
  for (std::thread& w : workers) w.join();
  // Only now: the last line must count every byte the workers received.
  progress.stop();

  if (std::optional<Error> first = failure.take()) return *first;
  return {};
}

}  // namespace zelvar
