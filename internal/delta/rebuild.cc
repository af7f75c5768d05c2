/*
 * Produces the new content strictly forward, one block at a time. For each index block, run() has
 * assemble() fill block_, decoding where a fetched range covers the content and copying from the
 * old file elsewhere; it then checks the strong hash, hands the block to the sink and folds it
 * into history_. Ranges are consumed in order through next_ and may span several blocks, so an
 * open reader carries over from one assemble() call to the next. history_ supplies openRange()
 * with the bytes that precede a restart point.
 */
#include "internal/delta/rebuild.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/format.h"

namespace zelvar::delta {
namespace {

// The most of the old file read at once, when blocks follow each other there.
constexpr int64_t kOldReadAhead = int64_t{1} << 20;

// Serves a single run: next_, history_ and the open reader only move forward. It keeps references
// to its arguments, so they must outlive it.
class Rebuilder {
 public:
  Rebuilder(const Index& index, const Plan& plan, RandomReader& old, RangeSource& fetched,
            const Sink& sink)
      : index_(index), plan_(plan), old_(old), fetched_(fetched), sink_(sink) {}

  Status run() {
    // assemble() and copyOld() index blockOffsets by block number, so the sizes must agree before
    // the loop starts.
    if (plan_.blockOffsets.size() != index_.blocks.size()) return Error(kErrPlanMisfit);
    for (size_t k = 0; k < index_.blocks.size(); ++k) {
      if (Status s = assemble(k); !s) return s;
      if (strongHash(block_) != index_.blocks[k].strong) {
        return errorf("delta: block %d of the new content does not match the index", k);
      }
      if (Status s = sink_(block_); !s) return s;
      keepHistory();
    }
    // A range that was never reached, or that extends past the last block, leaves next_ short of
    // the count.
    if (next_ != plan_.ranges.size()) return Error(kErrPlanMisfit);
    return {};
  }

 private:
  // Fills block_ with block k.
  Status assemble(size_t k) {
    const int64_t start = index_.blockStart(k);
    const int64_t end = start + index_.blockLength(k);
    block_.resize(static_cast<size_t>(end - start));
    for (int64_t at = start; at < end;) {
      char* dest = block_.data() + (at - start);
      const FetchRange* range = next_ < plan_.ranges.size() ? &plan_.ranges[next_] : nullptr;
      if (range != nullptr && at >= range->contentBegin) {
        // With no reader open, the range must start exactly at `at`. A start already passed, such
        // as 200 after a range that ended at 300, cannot be decoded from its restart point.
        if (range->contentBegin < at && !reader_) return Error(kErrPlanMisfit);
        if (!reader_) {
          if (Status s = openRange(start, at); !s) return s;
        }
        const int64_t until = std::min(end, range->contentEnd);
        if (Status s = decode(dest, static_cast<size_t>(until - at)); !s) return s;
        at = until;
        // A range that goes on past this block keeps its reader for the next call. The reader was
        // opened on *source_, so it is released first.
        if (at == range->contentEnd) {
          reader_.reset();
          source_.reset();
          ++next_;
        }
        continue;
      }
      // The old file fills only the gap before the next range: for a block at 1000..2000 and a
      // range from 1600, bytes 1000..1600 are copied, then the loop decodes from 1600.
      const int64_t until = range != nullptr ? std::min(end, range->contentBegin) : end;
      if (plan_.blockOffsets[k] < 0) return Error(kErrPlanMisfit);
      if (Status s = copyOld(k, plan_.blockOffsets[k] + (at - start), dest,
                             static_cast<size_t>(until - at));
          !s) {
        return s;
      }
      at = until;
    }
    return {};
  }

  // Opens range next_, which starts at content offset `at` inside the block
  // that starts at `blockStart`.
  Status openRange(int64_t blockStart, int64_t at) {
    const FetchRange& range = plan_.ranges[next_];
    // The bounds test must come before the restart is indexed. A contentEnd below `at` would give
    // decode() a negative length, which is huge as a size_t.
    if (range.restart >= index_.restarts.size() ||
        index_.restarts[range.restart].contentOffset != at || range.contentEnd <= at) {
      return Error(kErrPlanMisfit);
    }
    // history_ holds finished blocks only, so the part of the current block already built is added
    // before trimming to the newest kWindowSize bytes.
    std::string window = history_;
    window.append(block_.data(), static_cast<size_t>(at - blockStart));
    if (window.size() > gzip::kWindowSize) window.erase(0, window.size() - gzip::kWindowSize);
    Result<std::unique_ptr<gzip::Source>> source = fetched_.open(next_);
    if (!source) return source.error();
    source_ = std::move(*source);
    // The trailer is never reached, so the CRC-32 before the point is not needed.
    Result<std::unique_ptr<gzip::Reader>> reader =
        gzip::Reader::resume(*source_, index_.restarts[range.restart].gzipPoint(), window, 0);
    if (!reader) return reader.error();
    reader_ = std::move(*reader);
    return {};
  }

  // A read may deliver less than asked, hence the loop; zero bytes while some are still wanted
  // means the range is too short.
  Status decode(char* dest, size_t n) {
    while (n > 0) {
      Result<size_t> got = reader_->read({dest, n});
      if (!got) return got.error();
      if (*got == 0) return Error(kErrRangeEnded);
      dest += *got;
      n -= *got;
    }
    return {};
  }

  // Copies n bytes of the old file at `offset`, which block k's place there
  // holds; reads ahead over the blocks that follow it there.
  Status copyOld(size_t k, int64_t offset, char* dest, size_t n) {
    while (n > 0) {
      if (offset >= cacheAt_ && offset < cacheAt_ + static_cast<int64_t>(cacheLen_)) {
        const size_t from = static_cast<size_t>(offset - cacheAt_);
        const size_t take = std::min(n, cacheLen_ - from);
        std::memcpy(dest, cache_.data() + from, take);
        dest += take;
        offset += static_cast<int64_t>(take);
        n -= take;
        continue;
      }
      // Extends the read while each following block lies in the old file exactly where the
      // previous one ends.
      int64_t want = static_cast<int64_t>(n);
      for (size_t j = k + 1; j < index_.blocks.size() && want < kOldReadAhead &&
                             plan_.blockOffsets[j] == offset + want;
           ++j) {
        want += index_.blockLength(j);
      }
      // With 256 KiB blocks lying end to end, three more blocks reach the 1 MiB cap. A request
      // larger than the cap is still read whole.
      want = std::max<int64_t>(static_cast<int64_t>(n), std::min(want, kOldReadAhead));
      cache_.resize(static_cast<size_t>(want));
      Result<size_t> got = old_.readAt(offset, cache_);
      if (!got) return got.error();
      if (*got == 0) return Error(kErrOldEnded);
      // Only the bytes actually read count as cached; after a short read the loop reads again from
      // where they end.
      cacheAt_ = offset;
      cacheLen_ = *got;
    }
    return {};
  }

  void keepHistory() {
    // A block of at least a window's length replaces the history outright; shorter ones accumulate
    // and push out the oldest bytes.
    if (block_.size() >= gzip::kWindowSize) {
      history_.assign(block_.end() - gzip::kWindowSize, block_.end());
      return;
    }
    history_.append(block_.data(), block_.size());
    if (history_.size() > gzip::kWindowSize) {
      history_.erase(0, history_.size() - gzip::kWindowSize);
    }
  }

  const Index& index_;
  const Plan& plan_;
  RandomReader& old_;
  RangeSource& fetched_;
  const Sink& sink_;
  std::vector<char> block_;
  std::string history_;  // the last kWindowSize bytes given to the sink
  size_t next_ = 0;      // the range being decoded, or the next one
  std::unique_ptr<gzip::Source> source_;
  std::unique_ptr<gzip::Reader> reader_;
  std::vector<char> cache_;  // of the old file
  int64_t cacheAt_ = 0;
  size_t cacheLen_ = 0;
};

}  // namespace

Status rebuild(const Index& index, const Plan& plan, RandomReader& old, RangeSource& fetched,
               const Sink& sink) {
  return Rebuilder(index, plan, old, fetched, sink).run();
}

}  // namespace zelvar::delta
