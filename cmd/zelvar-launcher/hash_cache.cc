#include "cmd/zelvar-launcher/hash_cache.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/parallel.h"
#include "internal/platform/file_words.h"
#include "internal/platform/sha256.h"

namespace zelvar {
namespace {

// What localHash finds for one path, without touching the state: the
// entry that holds the hash already, or a new entry for a file hashed anew,
// or that the file has another size than the one wanted, or neither when the
// file cannot be examined or read.
struct Probe {
  const HashEntry* hit = nullptr;
  std::optional<HashEntry> fresh;
  bool otherSize = false;
  std::optional<Error> failure;
};

using EntryIt = HashCache::const_iterator;

// The entry of `rel`: the one after `last` when paths come in the order of
// the map, as they do from a manifest written in that order, else found by
// a search.
EntryIt findEntry(const HashCache& cache, std::string_view rel, EntryIt last) {
  if (last != cache.end() && ++last != cache.end() && last->first == rel) return last;
  return cache.find(rel);
}

Probe probeFile(const HashCache& cache, platform::DirChain& game, std::string_view rel,
                int64_t size, EntryIt& last) {
  Probe p;
  Result<platform::DirChain::Place> at = game.place(rel);
  if (!at) {
    p.failure = at.error();
    return p;
  }
  Result<platform::FileInfo> info = at->dir->stat(at->name);
  if (info && !info->isRegular) {
    info = platform::words::notRegular(at->dir->pathOf(at->name));
  }
  if (!info) {
    p.failure = info.error();
    return p;
  }
  // The size settles it before any byte is read, and before the cache is
  // asked: a sparse file of terabytes costs no more than one of six bytes.
  if (info->size != size) {
    p.otherSize = true;
    return p;
  }
  auto it = findEntry(cache, rel, last);
  last = it;
  if (it != cache.end() && it->second.size == info->size && it->second.modTime == info->modTimeNs &&
      !it->second.sha256.empty()) {
    p.hit = &it->second;
    return p;
  }
  Result<platform::File> file = at->dir->openRegular(at->name);
  Result<std::string> hash = file ? hashOfSize(*file, size) : file.error();
  if (!hash) {
    p.failure = hash.error();
    return p;
  }
  // Grown or cut since its status was taken: what is there now is not what
  // was wanted, and nothing true can be cached of it.
  if (hash->empty()) {
    p.otherSize = true;
    return p;
  }
  p.fresh = HashEntry{info->size, info->modTimeNs, std::move(*hash)};
  return p;
}

// Threads that examine and hash files side by side: more than one pays off
// with several cores, and while one thread waits for the disk.
int hashThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2u, 4u));
}

}  // namespace

Result<std::string> hashOfSize(platform::File& file, int64_t size) {
  if (size < 0) return std::string();
  // One byte past `size` tells a longer file from one that ends there.
  uint64_t left = static_cast<uint64_t>(size) + 1;
  Result<platform::StreamDigest> d = platform::hashStream([&](std::span<char> buf) {
    if (left == 0) return Result<size_t>(size_t{0});
    if (buf.size() > left) buf = buf.first(static_cast<size_t>(left));
    Result<size_t> n = file.read(buf);
    if (n) left -= *n;
    return n;
  });
  if (!d) return d.error();
  if (d->size != size) return std::string();
  return std::move(d->sha256);
}

Result<std::string> localHash(HashCache& cache, const platform::Dir& game, const std::string& rel,
                              int64_t size) {
  EntryIt none = cache.end();
  platform::DirChain chain(game);
  Probe p = probeFile(cache, chain, rel, size, none);
  if (p.failure) return *std::move(p.failure);
  if (p.otherSize) return std::string();
  if (p.hit) return p.hit->sha256;
  return cache.insert_or_assign(rel, std::move(*p.fresh)).first->second.sha256;
}

std::vector<std::optional<std::string_view>> localHashes(HashCache& cache,
                                                         const platform::Dir& game,
                                                         std::span<const dist::FileEntry> wanted) {
  // Where each hash is kept in `cache` once all is done; entries are never
  // erased here, so the pointers stay good.
  std::vector<const HashEntry*> kept(wanted.size(), nullptr);
  std::vector<char> otherSize(wanted.size(), 0);  // not vector<bool>: written by several threads
  // Small batches taken in turn keep the threads busy alike, however the
  // sizes of the files to hash differ; they go in the manifest's order, as
  // the cache's entries do, so that a batch finds its entries one after
  // another and its folders mostly open from the one before.
  constexpr size_t kBatch = 64;
  const size_t batches = (wanted.size() + kBatch - 1) / kBatch;
  const int workers = batches > 1 ? hashThreads() : 1;
  // Each worker's own: files it hashed anew, by index, and the folders it
  // walked down last.
  std::vector<std::vector<std::pair<size_t, HashEntry>>> freshOf(static_cast<size_t>(workers));
  std::vector<std::optional<platform::DirChain>> chainOf(static_cast<size_t>(workers));
  forEachParallel(inOrder(batches), workers, [&](size_t batch, int worker) {
    std::optional<platform::DirChain>& chain = chainOf[static_cast<size_t>(worker)];
    if (!chain) chain.emplace(game);
    EntryIt last = cache.end();
    const size_t end = std::min((batch + 1) * kBatch, wanted.size());
    for (size_t i = batch * kBatch; i < end; ++i) {
      Probe p = probeFile(cache, *chain, wanted[i].path, wanted[i].size, last);
      if (p.hit) kept[i] = p.hit;
      if (p.fresh) freshOf[static_cast<size_t>(worker)].emplace_back(i, std::move(*p.fresh));
      otherSize[i] = p.otherSize ? 1 : 0;
    }
    return true;
  });

  // In order, as one call after another would have stored them.
  std::vector<std::pair<size_t, HashEntry>> fresh;
  for (auto& mine : freshOf) std::move(mine.begin(), mine.end(), std::back_inserter(fresh));
  std::sort(fresh.begin(), fresh.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [i, entry] : fresh) {
    kept[i] = &cache.insert_or_assign(wanted[i].path, std::move(entry)).first->second;
  }
  std::vector<std::optional<std::string_view>> hashes(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (kept[i] != nullptr) hashes[i] = kept[i]->sha256;
    if (otherSize[i] != 0) hashes[i] = std::string_view();
  }
  return hashes;
}

void rememberHash(HashCache& cache, const platform::Dir& dir, std::string_view name,
                  const std::string& rel, const std::string& hash) {
  Result<platform::FileInfo> info = dir.stat(name);
  if (!info) return;
  cache[rel] = HashEntry{info->size, info->modTimeNs, hash};
}

}  // namespace zelvar
