#include "cmd/zelvar-launcher/download.h"

#include <atomic>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "cmd/zelvar-launcher/blob_fetch.h"
#include "cmd/zelvar-launcher/hash_cache.h"
#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/partial_blob.h"
#include "cmd/zelvar-launcher/patch.h"
#include "cmd/zelvar-launcher/progress.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/parallel.h"
#include "internal/platform/fs.h"

namespace zelvar {
namespace {

constexpr int kWorkers = 4;
constexpr int kAttempts = 3;

// Keeps the first error offered to it, from any thread.
class FirstError {
 public:
  void offer(Error e) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    if (!first_) first_ = std::move(e);
  }
  // The error kept, once no thread offers any more.
  std::optional<Error> take() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    return std::move(first_);
  }

 private:
  Mutex mu_;
  std::optional<Error> first_ GUARDED_BY(mu_);
};

// Whether the temp area holds the whole blob of `job` already, checked by
// its size and hash. One that fails the check is removed, and with it what
// `bytesHeld` counted for it.
bool alreadyThere(const platform::Dir& temp, const dist::FileEntry& job,
                  std::atomic<int64_t>& bytesHeld) {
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
  bytesHeld.fetch_sub(job.gzSize);
  return false;
}

// What the workers share.
struct Shared {
  FirstError failure;
  std::atomic<int64_t> bytesHeld{0};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> total{0};
  // Set once a job found the disk full: every other would too, and each
  // attempt would download its blob for nothing.
  std::atomic<bool> diskFull{false};
};

// Whether the failed attempt `s` of `job` ends its attempts, and the
// download's, for the disk is full: then `shared.failure` is offered it.
bool stopsAtAFullDisk(const Status& s, const dist::FileEntry& job, Shared& shared) {
  if (!s.error().is(ErrorKind::kDiskFull)) return false;
  shared.failure.offer(errorf("%s: %w", job.path, s.error()));
  shared.diskFull = true;
  return true;
}

// Patches `job` with up to kAttempts attempts, each starting again; true
// once nothing more is to be done for it: it stands in the temp area, or
// `failure` has been offered its error (after the last failed attempt, or
// at once on a full disk). When the patch cannot work, the job is to be
// fetched whole, and the total grows by what that costs more.
bool patchJob(const std::string& baseURL, const platform::Dir& temp, const dist::FileEntry& job,
              Patch& patch, Shared& shared) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    PatchResult r = fetchPatch(baseURL, job, patch, temp, shared.bytesHeld, shared.received);
    if (r.status) return true;
    if (stopsAtAFullDisk(r.status, job, shared)) return true;
    if (r.wholeInstead) break;
    if (attempt == kAttempts) {
      shared.failure.offer(errorf("%s: %w", job.path, r.status.error()));
      return true;
    }
    std::this_thread::sleep_for(attempt * timings().retryPauseUnit);
  }
  shared.total.fetch_add(job.gzSize - patch.plan.fetchBytes);
  return false;
}

// Fetches the blob of `job` unless the temp area holds it already, with
// up to kAttempts attempts, or patches it when `patch` is set; offers
// `failure` the error of the last attempt.
void downloadJob(const std::string& baseURL, const platform::Dir& temp, const dist::FileEntry& job,
                 Patch* patch, Shared& shared) {
  if (patch != nullptr && patchJob(baseURL, temp, job, *patch, shared)) return;
  FirstError& failure = shared.failure;
  std::atomic<int64_t>& bytesHeld = shared.bytesHeld;
  std::atomic<int64_t>& received = shared.received;
  if (alreadyThere(temp, job, bytesHeld)) return;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A failed attempt leaves what it can for the next to go on from.
    FetchResult r =
        fetchBlob(baseURL, job, bytesHeld, temp, job.sha256, /*resumable=*/true, &received);
    if (r.status || stopsAtAFullDisk(r.status, job, shared)) return;
    std::this_thread::sleep_for(attempt * timings().retryPauseUnit);
    if (attempt == kAttempts) failure.offer(errorf("%s: %w", job.path, r.status.error()));
  }
}

}  // namespace

void tidyTempArea(const platform::Dir& temp, const std::vector<dist::FileEntry>& jobs) {
  // Views of the jobs' hashes: a game of many small files has many jobs.
  std::unordered_set<std::string_view> wanted;
  wanted.reserve(jobs.size());
  for (const dist::FileEntry& job : jobs) {
    wanted.insert(job.sha256);
    if (job.index) wanted.insert(job.index->sha256);
  }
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

std::vector<dist::FileEntry> downloadJobs(const std::vector<dist::FileEntry>& files) {
  std::vector<const dist::FileEntry*> distinct;
  std::set<std::string_view> seen;
  for (const dist::FileEntry& f : files) {
    if (seen.insert(f.sha256).second) distinct.push_back(&f);
  }
  std::vector<int64_t> sizes;
  sizes.reserve(distinct.size());
  for (const dist::FileEntry* f : distinct) sizes.push_back(f->gzSize);
  std::vector<dist::FileEntry> jobs;
  jobs.reserve(distinct.size());
  for (size_t i : largestFirst(sizes)) jobs.push_back(*distinct[i]);
  return jobs;
}

Status download(const std::string& baseURL, const platform::Dir& game, const platform::Dir& temp,
                const std::vector<dist::FileEntry>& files) {
  const std::vector<dist::FileEntry> jobs = downloadJobs(files);
  tidyTempArea(temp, jobs);
  Shared shared;
  // Held until the workers are done: the old files are open in it.
  PatchPlanning planned = planPatches(baseURL, game, temp, jobs, shared.received);
  // What earlier passes left counts from the first line on, and so do the
  // indexes just fetched; each content counts once, however many files
  // share it, and wraps like the signed sum it stands for.
  uint64_t onDisk = static_cast<uint64_t>(planned.indexBytes);
  uint64_t total = onDisk;
  // What each job fetches: a patch its ranges, so that the largest
  // transfers still start first.
  std::vector<int64_t> fetches;
  fetches.reserve(jobs.size());
  for (const dist::FileEntry& job : jobs) {
    if (auto p = planned.patches.find(job.sha256); p != planned.patches.end()) {
      fetches.push_back(p->second.plan.fetchBytes);
      total += static_cast<uint64_t>(fetches.back());
      continue;
    }
    fetches.push_back(job.gzSize);
    onDisk += static_cast<uint64_t>(bytesOnDisk(temp, job.sha256, job));
    total += static_cast<uint64_t>(job.gzSize);
  }
  shared.bytesHeld = static_cast<int64_t>(onDisk);
  shared.total = static_cast<int64_t>(total);
  say("Скачиваю %s, %.1f МБ…\n", filesCount(static_cast<int64_t>(files.size())),
      static_cast<double>(shared.total.load()) / 1048576.0);
  ProgressReporter progress(shared.bytesHeld, shared.received, shared.total);

  // Every job runs, whatever failed before it, but on a full disk.
  forEachParallel(largestFirst(fetches), kWorkers, [&](size_t i, int) {
    auto p = planned.patches.find(jobs[i].sha256);
    downloadJob(baseURL, temp, jobs[i], p != planned.patches.end() ? &p->second : nullptr, shared);
    return !shared.diskFull.load();
  });
  // Only now: the last line must count every byte the workers received.
  progress.stop();

  if (std::optional<Error> failed = shared.failure.take()) return *failed;
  return {};
}

}  // namespace zelvar
