#include "internal/delta/search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/mutex.h"

namespace zelvar::delta {
namespace {

constexpr int64_t kStretch = int64_t{8} << 20;  // offsets searched as one piece of work
// The filter: 256 bits a distinct content lets about 0.4 % of the windows
// that hold none through to the table, but the filter is best kept within
// what a core's second-level cache holds: no larger than 2^21 bits
// (256 KiB) unless that leaves fewer than 32 bits a content (3 %).
constexpr size_t kMostFilterBitsPerContent = 256;
constexpr size_t kLeastFilterBitsPerContent = 32;
constexpr int kCachedFilterLog = 21;
constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

uint32_t rotl16(uint32_t x) { return x << 16 | x >> 16; }

// The distinct contents of the full blocks, and how to find them by weak sum.
class BlockTable {
 public:
  struct Content {
    uint32_t weak;
    uint64_t strong;
  };
  // Contents of one weak sum: [first, last) of contents().
  struct Group {
    uint32_t weak;
    uint32_t first;
    uint32_t last;
  };

  BlockTable(const Index& index, size_t fullBlocks) {
    std::vector<uint32_t> order(fullBlocks);
    for (uint32_t k = 0; k < fullBlocks; ++k) order[k] = k;
    auto key = [&](uint32_t k) { return std::pair(index.blocks[k].weak, index.blocks[k].strong); };
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    contentOf_.resize(fullBlocks);
    std::vector<uint32_t> firstBlock;  // of each content
    for (uint32_t k : order) {
      const BlockSum& s = index.blocks[k];
      if (contents_.empty() || contents_.back().weak != s.weak ||
          contents_.back().strong != s.strong) {
        contents_.push_back(Content{s.weak, s.strong});
        firstBlock.push_back(k);
        if (groups_.empty() || groups_.back().weak != s.weak) {
          const uint32_t first = static_cast<uint32_t>(contents_.size() - 1);
          groups_.push_back(Group{s.weak, first, first});
        }
        ++groups_.back().last;
      }
      contentOf_[k] = static_cast<uint32_t>(contents_.size() - 1);
      firstBlock.back() = std::min(firstBlock.back(), k);
    }
    successor_.resize(contents_.size());
    for (size_t c = 0; c < contents_.size(); ++c) {
      successor_[c] = firstBlock[c] + 1 < fullBlocks ? contentOf_[firstBlock[c] + 1] : kEmpty;
    }
    const auto bitsFor = [&](size_t perContent) {
      return static_cast<int>(
          std::bit_width(std::bit_ceil(std::max<size_t>(contents_.size(), 2) * perContent)) - 1);
    };
    const int filterLog = std::max(std::min(bitsFor(kMostFilterBitsPerContent), kCachedFilterLog),
                                   bitsFor(kLeastFilterBitsPerContent));
    filterMask_ = static_cast<uint32_t>((uint64_t{1} << std::min(filterLog, 32)) - 1);
    filter_.assign(size_t{filterMask_} / 64 + 1, 0);
    for (const Group& g : groups_) {
      const uint32_t bit = g.weak & filterMask_;
      filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
    // About one group a bucket; the groups are in order of weak sum, so the
    // groups of bucket b are [bucketStart_[b], bucketStart_[b + 1]).
    bucketBits_ = std::bit_width(std::bit_ceil(std::max<size_t>(groups_.size(), 1))) - 1;
    bucketStart_.assign((size_t{1} << bucketBits_) + 1, 0);
    for (const Group& g : groups_) ++bucketStart_[bucketOf(g.weak) + 1];
    for (size_t b = 1; b < bucketStart_.size(); ++b) bucketStart_[b] += bucketStart_[b - 1];
  }

  const std::vector<Content>& contents() const { return contents_; }
  const std::vector<Group>& groups() const { return groups_; }
  // The content of each full block.
  const std::vector<uint32_t>& contentOf() const { return contentOf_; }
  // The content of the block after the first block of content c, or kEmpty.
  uint32_t successor(uint32_t c) const { return successor_[c]; }

  // A bit for each weak sum's low bits: clear only when no block has them.
  const uint64_t* filter() const { return filter_.data(); }
  uint32_t filterMask() const { return filterMask_; }

  // The group of this weak sum, or kEmpty; adds the groups looked at to
  // `steps`. The groups of the weak sum's bucket are searched by halves:
  // however an index gathers its weak sums, a look-up costs no more than
  // the logarithm of their number.
  uint32_t groupOf(uint32_t weak, uint64_t& steps) const {
    const size_t b = bucketOf(weak);
    uint32_t first = bucketStart_[b];
    uint32_t count = bucketStart_[b + 1] - first;
    while (count > 0) {
      ++steps;
      const uint32_t half = count / 2;
      if (groups_[first + half].weak < weak) {
        first += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return first < bucketStart_[b + 1] && groups_[first].weak == weak ? first : kEmpty;
  }

 private:
  // The bucket of a weak sum: its top bucketBits_ bits.
  size_t bucketOf(uint32_t weak) const {
    return static_cast<size_t>((uint64_t{weak} << bucketBits_) >> 32);
  }

  std::vector<Content> contents_;  // ordered by weak sum, then strong hash
  std::vector<Group> groups_;
  std::vector<uint32_t> contentOf_;
  std::vector<uint32_t> successor_;
  std::vector<uint64_t> filter_;
  uint32_t filterMask_ = 0;
  int bucketBits_ = 0;
  std::vector<uint32_t> bucketStart_;  // 2^bucketBits_ + 1
};

// What one thread keeps from stretch to stretch. Marks carry the number of
// the stretch that set them, so that nothing is cleared between stretches.
struct Scratch {
  std::vector<char> data;
  std::vector<uint32_t> foundMark;                  // per content: stretch + 1 where found
  std::vector<std::pair<uint32_t, int64_t>> found;  // content, offset
  SearchWork work;                                  // of the stretch
};

// The rolling sums of the window at one offset.
struct Window {
  uint32_t a = 0;
  uint32_t b = 0;
};

// Rolls `w`, the window at position i of `p`, on and returns the first
// position from i on whose weak sum passes `filter`, or `positions` when
// none before it does; `w` is then the window there. Kept apart from what
// a candidate costs, so that the loop keeps everything in registers.
size_t nextCandidate(const unsigned char* p, size_t i, size_t positions, size_t blockSize,
                     const uint64_t* outValue, const uint64_t* filter, uint32_t mask, Window& w) {
  uint32_t a = w.a;
  uint32_t b = w.b;
  const unsigned char* const lead = p + blockSize;
  auto passes = [&](uint32_t weak) {
    const uint32_t bit = weak & mask;
    return (filter[bit >> 6] >> (bit & 63) & 1) != 0;
  };
  for (; i + 1 < positions; ++i) {
    if (passes(a ^ rotl16(b))) break;
    const unsigned char out = p[i];
    a += kByteValue[lead[i]] - static_cast<uint32_t>(outValue[out]);
    b += a - static_cast<uint32_t>(outValue[out] >> 32);
  }
  if (i + 1 == positions && !passes(a ^ rotl16(b))) i = positions;
  w = Window{a, b};
  return i;
}

// Searches the windows that start at data[0..positions) of one stretch.
class StretchSearch {
 public:
  StretchSearch(const BlockTable& table, size_t blockSize, uint32_t tag, int64_t base,
                Scratch& scratch, uint64_t failureBudget)
      : table_(table),
        blockSize_(blockSize),
        tag_(tag),
        base_(base),
        s_(scratch),
        failuresLeft_(failureBudget) {}

  void run(const unsigned char* p, size_t positions) {
    // What a byte leaving the window takes from a (low half) and b (high).
    uint64_t outValue[256];
    for (int c = 0; c < 256; ++c) {
      outValue[c] = kByteValue[c] | uint64_t{static_cast<uint32_t>(blockSize_) * kByteValue[c]}
                                        << 32;
    }
    Window w = windowAt(p);
    for (size_t i = 0;;) {
      i = nextCandidate(p, i, positions, blockSize_, outValue, table_.filter(), table_.filterMask(),
                        w);
      if (i == positions) return;
      uint32_t c = check(p, i, w.a ^ rotl16(w.b));
      if (c == kEmpty) {
        if (++i == positions) return;
        const uint64_t leaving = outValue[p[i - 1]];
        w.a += kByteValue[p[i - 1 + blockSize_]] - static_cast<uint32_t>(leaving);
        w.b += w.a - static_cast<uint32_t>(leaving >> 32);
        continue;
      }
      // What follows a block in the new content mostly follows it in the
      // old too: the blocks after it are looked for right after it, by
      // their strong hash alone, and the windows that overlap those found
      // are not looked at.
      for (i += blockSize_; i < positions; i += blockSize_) {
        c = table_.successor(c);
        if (c == kEmpty || strongAt(p, i) != table_.contents()[c].strong) break;
        record(c, i);
      }
      if (i >= positions) return;
      w = windowAt(p + i);
    }
  }

 private:
  Window windowAt(const unsigned char* p) const {
    Window w;
    for (size_t j = 0; j < blockSize_; ++j) {
      w.a += kByteValue[p[j]];
      w.b += w.a;
    }
    return w;
  }

  uint64_t strongAt(const unsigned char* p, size_t i) {
    s_.work.strongBytes += blockSize_;
    return strongHash({reinterpret_cast<const char*>(p + i), blockSize_});
  }

  void record(uint32_t c, size_t i) {
    if (s_.foundMark[c] == tag_) return;
    s_.foundMark[c] = tag_;
    s_.found.emplace_back(c, base_ + static_cast<int64_t>(i));
  }

  // The content that the window at i, of weak sum `weak`, holds; or kEmpty.
  [[gnu::noinline]] uint32_t check(const unsigned char* p, size_t i, uint32_t weak) {
    const uint32_t g = table_.groupOf(weak, s_.work.tableSteps);
    if (g == kEmpty || failuresLeft_ == 0) return kEmpty;
    const BlockTable::Group& group = table_.groups()[g];
    const uint64_t strong = strongAt(p, i);
    const auto& contents = table_.contents();
    auto it =
        std::lower_bound(contents.begin() + group.first, contents.begin() + group.last, strong,
                         [](const BlockTable::Content& c, uint64_t h) { return c.strong < h; });
    if (it == contents.begin() + group.last || it->strong != strong) {
      --failuresLeft_;
      return kEmpty;
    }
    const uint32_t c = static_cast<uint32_t>(it - contents.begin());
    record(c, i);
    return c;
  }

  const BlockTable& table_;
  const size_t blockSize_;
  const uint32_t tag_;
  const int64_t base_;
  Scratch& s_;
  uint64_t failuresLeft_;
};

// The whole search over the old file: stretches handed out in order to
// the threads, the lowest offsets kept.
class Search {
 public:
  Search(const BlockTable& table, size_t blockSize, RandomReader& old, int64_t oldSize)
      : table_(table), blockSize_(blockSize), old_(old), oldSize_(oldSize) {
    const int64_t positions = oldSize - static_cast<int64_t>(blockSize) + 1;
    stretches_ = positions <= 0 ? 0 : (positions + kStretch - 1) / kStretch;
    best_.assign(table.contents().size(), std::numeric_limits<int64_t>::max());
    done_.assign(static_cast<size_t>(stretches_), false);
  }

  // What the search found: per content, the lowest offset where the old
  // file holds it (the largest int64_t where it does not), and the work.
  struct Found {
    std::vector<int64_t> best;
    SearchWork work;
  };

  // Searches on `threads` threads, this one among them. Once.
  Result<Found> run(int threads) EXCLUDES(mu_) {
    const int64_t n = std::min<int64_t>(std::max(threads, 1), stretches_);
    std::vector<std::thread> helpers;
    for (int64_t t = 1; t < n; ++t) helpers.emplace_back([this] { work(); });
    if (n > 0) work();
    for (std::thread& t : helpers) t.join();
    MutexLock hold(mu_);
    if (error_) return *error_;
    return Found{std::move(best_), work_};
  }

 private:
  void work() EXCLUDES(mu_) {
    Scratch s;
    s.foundMark.assign(table_.contents().size(), 0);
    for (;;) {
      const int64_t k = next_.fetch_add(1);
      if (k >= stretches_ || stop_.load()) return;
      if (Status st = searchStretch(k, s); !st) {
        MutexLock hold(mu_);
        if (!error_) error_ = st.error();
        stop_ = true;
        return;
      }
    }
  }

  Status searchStretch(int64_t k, Scratch& s) EXCLUDES(mu_) {
    const int64_t base = k * kStretch;
    const int64_t want =
        std::min<int64_t>(kStretch + static_cast<int64_t>(blockSize_) - 1, oldSize_ - base);
    s.data.resize(static_cast<size_t>(want));
    Result<size_t> got = old_.readAt(base, s.data);
    if (!got) return got.error();
    s.found.clear();
    s.work = SearchWork{};
    if (*got >= blockSize_) {
      const size_t positions = *got - blockSize_ + 1;
      // Chance makes a window's weak sum that of a block with probability
      // contents / 2^32. Windows whose strong hash then disagrees may cost
      // as many bytes of strong hash as the stretch has offsets, and eight
      // times what chance explains: counted in bytes, not in windows, so
      // that large blocks cost no more than small ones.
      const double expected = static_cast<double>(positions) *
                              static_cast<double>(table_.contents().size()) / 4294967296.0;
      const uint64_t budget =
          (positions + blockSize_ - 1) / blockSize_ + static_cast<uint64_t>(8 * expected);
      StretchSearch(table_, blockSize_, static_cast<uint32_t>(k + 1), base, s, budget)
          .run(reinterpret_cast<const unsigned char*>(s.data.data()), positions);
    }
    merge(k, s.found, s.work);
    return {};
  }

  void merge(int64_t k, const std::vector<std::pair<uint32_t, int64_t>>& found,
             const SearchWork& work) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    work_.tableSteps += work.tableSteps;
    work_.strongBytes += work.strongBytes;
    for (const auto& [c, offset] : found) {
      if (best_[c] == std::numeric_limits<int64_t>::max()) ++foundContents_;
      best_[c] = std::min(best_[c], offset);
    }
    done_[static_cast<size_t>(k)] = true;
    while (prefix_ < stretches_ && done_[static_cast<size_t>(prefix_)]) ++prefix_;
    if (foundContents_ == best_.size() && !highest_) {
      highest_ = *std::max_element(best_.begin(), best_.end());
    }
    // Every content found before the stretches still to come: none of them
    // could lower an offset.
    if (highest_ && *highest_ < prefix_ * kStretch) stop_ = true;
  }

  const BlockTable& table_;
  const size_t blockSize_;
  RandomReader& old_;
  const int64_t oldSize_;
  int64_t stretches_ = 0;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> stop_{false};

  Mutex mu_;
  std::vector<int64_t> best_ GUARDED_BY(mu_);
  size_t foundContents_ GUARDED_BY(mu_) = 0;
  std::vector<bool> done_ GUARDED_BY(mu_);
  int64_t prefix_ GUARDED_BY(mu_) = 0;  // stretches [0, prefix_) are done
  // Once every content is found: the highest of their offsets then, which
  // later finds can only lower.
  std::optional<int64_t> highest_ GUARDED_BY(mu_);
  std::optional<Error> error_ GUARDED_BY(mu_);
  SearchWork work_ GUARDED_BY(mu_);
};

// Whether `old` holds the sums `want` over `length` bytes at `offset`.
Result<bool> holdsAt(RandomReader& old, int64_t oldSize, int64_t offset, int64_t length,
                     const BlockSum& want) {
  if (offset < 0 || offset > oldSize - length) return false;
  std::vector<char> buf(static_cast<size_t>(length));
  Result<size_t> n = old.readAt(offset, buf);
  if (!n) return n.error();
  return *n == buf.size() && strongHash(buf) == want.strong && weakSum(buf) == want.weak;
}

}  // namespace

Result<std::vector<int64_t>> findBlocks(const Index& index, RandomReader& old, int64_t oldSize,
                                        int threads, SearchWork* work) {
  std::vector<int64_t> offsets(index.blocks.size(), kNotFound);
  if (index.blocks.empty()) return offsets;
  const size_t last = index.blocks.size() - 1;
  const bool shortLast = index.blockLength(last) < index.blockSize();
  const size_t full = shortLast ? last : index.blocks.size();
  if (full > 0) {
    const BlockTable table(index, full);
    Search search(table, static_cast<size_t>(index.blockSize()), old, oldSize);
    Result<Search::Found> found = search.run(threads);
    if (!found) return found.error();
    if (work != nullptr) {
      work->tableSteps += found->work.tableSteps;
      work->strongBytes += found->work.strongBytes;
    }
    for (size_t k = 0; k < full; ++k) {
      const int64_t at = found->best[table.contentOf()[k]];
      if (at != std::numeric_limits<int64_t>::max()) offsets[k] = at;
    }
  }
  if (shortLast) {
    const int64_t length = index.blockLength(last);
    std::vector<int64_t> candidates;
    if (last > 0 && offsets[last - 1] != kNotFound) {
      candidates.push_back(offsets[last - 1] + index.blockSize());
    }
    candidates.push_back(oldSize - length);
    for (int64_t at : candidates) {
      Result<bool> holds = holdsAt(old, oldSize, at, length, index.blocks[last]);
      if (!holds) return holds.error();
      if (*holds) {
        offsets[last] = at;
        break;
      }
    }
  }
  return offsets;
}

}  // namespace zelvar::delta
