// Rebuilding the new content in order from the old file and the fetched
// ranges of the blob, as a plan (plan.h) says.
//
// The content is put together one match block at a time: what the ranges
// cover is decoded from their restart points (raw deflate, primed with the
// 32 KiB of new content just rebuilt), the rest copied from the old file.
// Each block is checked against its strong hash before it goes to the sink,
// so the sink only ever receives content that matches the index: a range
// that was corrupted on its way, an index that lies or an old file that
// changed since the search all fail on the first block they spoil, and the
// caller fetches the file whole instead. The caller still checks the whole
// file's size and SHA-256, as for every file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "internal/base/result.h"
#include "internal/delta/index.h"
#include "internal/delta/plan.h"
#include "internal/delta/random_reader.h"
#include "internal/gzip/gzip.h"

namespace zelvar::delta {

// Error texts of rebuild.
inline constexpr char kErrRangeEnded[] = "delta: a fetched range ended before its content";
inline constexpr char kErrPlanMisfit[] = "delta: the plan does not fit the index";
inline constexpr char kErrOldEnded[] = "delta: the old file ended before a block it holds";

// Where the fetched ranges come from.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // The bytes of the blob from plan.ranges[range].firstByte on, at least
  // up to its endByte (more are never read). Called once for each range,
  // in order; the source is released before the next is opened.
  virtual Result<std::unique_ptr<gzip::Source>> open(size_t range) = 0;
};

// Receives the new content in order.
using Sink = std::function<Status(std::span<const char>)>;

// Writes the content that `index` describes to `sink`, as `plan` (made for
// `index`) says: from `old` and from the ranges that `fetched` delivers.
// Errors: "delta: block N of the new content does not match the index"
// (a lying index, a corrupt range, an old file changed since the search),
// kErrRangeEnded, kErrOldEnded, kErrPlanMisfit; the decoder's errors (a
// corrupt range) and those of `old`, `fetched` and `sink` pass through
// unchanged. The sink has then received the blocks before the one that
// failed. One thread.
Status rebuild(const Index& index, const Plan& plan, RandomReader& old, RangeSource& fetched,
               const Sink& sink);

}  // namespace zelvar::delta
