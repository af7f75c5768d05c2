/*
 * Estimates the peak disk use of an update pass and compares it with the free space. checkSpace
 * tidies the temp area, lets heldInTemp measure what is already downloaded, and passes that to
 * spaceNeeded, which adds up cluster-rounded sizes. Nothing is reserved, so the result holds only
 * for the moment of the check.
 */
#include "cmd/zelvar-launcher/space.h"

#include <unordered_set>

#include "cmd/zelvar-launcher/download.h"
#include "cmd/zelvar-launcher/partial_blob.h"
#include "internal/base/format.h"

namespace zelvar {
namespace {

constexpr int64_t kMetadataSlack = 1 << 20;
// What the next state file spends on an entry beside its path (state.h:
// at most 140 bytes), and the journal on an install.
constexpr int64_t kStateEntry = 140;
constexpr int64_t kJournalEntry = 96;

std::optional<uint64_t> freeSpaceOverride;

// The sum of non-negative counts, stopping at INT64_MAX.
struct Sum {
  int64_t bytes = 0;
  void add(int64_t n) {
    if (n <= 0) return;
    // The room left is compared before adding, since signed overflow is undefined.
    bytes = n > INT64_MAX - bytes ? INT64_MAX : bytes + n;
  }
};

int64_t clusters(int64_t size) {
  if (size <= 0) return 0;
  if (size > INT64_MAX - kClusterSize) return INT64_MAX;
  // Rounds up: 1 and 4096 both give 4096, and 4097 gives 8192.
  return (size + kClusterSize - 1) / kClusterSize * kClusterSize;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

int64_t spaceNeeded(const dist::Manifest& manifest, const std::vector<dist::FileEntry>& fetchList,
                    const std::unordered_map<std::string, int64_t>& held) {
  Sum need;
  std::unordered_set<std::string_view> seen;
  int64_t journal = 0;
  for (const dist::FileEntry& f : fetchList) {
    // The first entry of a hash stands for the blob in the temp area, later ones for full copies.
    // Two entries of 5000 bytes with 4096 held cost 8192 - 4096 + 8192 = 12288.
    if (seen.insert(f.sha256).second) {
      auto it = held.find(f.sha256);
      int64_t there = it == held.end() ? 0 : clusters(it->second);
      need.add(clusters(f.size) - there);
    } else {
      need.add(clusters(f.size));
    }
    journal += static_cast<int64_t>(f.path.size()) + kJournalEntry;
  }
  int64_t state = 0;
  for (const dist::FileEntry& f : manifest.files) {
    state += static_cast<int64_t>(f.path.size()) + kStateEntry;
  }
  need.add(clusters(state));
  need.add(clusters(journal));
  need.add(kMetadataSlack);
  return need.bytes;
}

std::unordered_map<std::string, int64_t> heldInTemp(const platform::Dir& temp,
                                                    const std::vector<dist::FileEntry>& jobs) {
  std::unordered_map<std::string, int64_t> held;
  for (const dist::FileEntry& job : jobs) {
    int64_t bytes = 0;
    Result<platform::FileInfo> whole = temp.stat(job.sha256);
    // A whole blob counts only at its exact size; its content is not hashed here. Otherwise the
    // partial file is tried.
    if (whole && whole->isRegular && whole->size == job.size) {
      bytes = job.size;
    } else if (Result<platform::FileInfo> part = temp.stat(job.sha256 + kPartSuffix);
               part && part->isRegular) {
      // Capped so that an overlong partial file cannot offset more than its own content's cost.
      bytes = std::min(part->size, job.size);
    }
    if (bytes > 0) held[job.sha256] = bytes;
  }
  return held;
}

Status checkSpace(const platform::Dir& game, const dist::Manifest& manifest,
                  const std::vector<dist::FileEntry>& fetchList) {
  std::unordered_map<std::string, int64_t> held;
  // If the temp area cannot be opened, held stays empty and every content is counted in full.
  if (Result<platform::Dir> temp = game.openDir(kTempArea)) {
    const std::vector<dist::FileEntry> jobs = downloadJobs(fetchList);
    // What no job needs would be removed by the download: it is no room
    // taken.
    tidyTempArea(*temp, jobs);
    held = heldInTemp(*temp, jobs);
  }
  // The cast loses nothing, as the sum starts at zero and only grows.
  const auto need = static_cast<uint64_t>(spaceNeeded(manifest, fetchList, held));
  Result<uint64_t> free = freeSpaceOverride ? *freeSpaceOverride : game.freeSpace();
  // An exact fit passes.
  if (!free || need <= *free) return {};
  return Error(
      format("на диске не хватает места: нужно %.1f МБ, свободно %.1f МБ", mib(need), mib(*free)),
      ErrorKind::kDiskFull);
}

void setFreeSpaceForTesting(std::optional<uint64_t> bytes) { freeSpaceOverride = bytes; }

}  // namespace zelvar
