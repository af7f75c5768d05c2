// The index of a large file as a launcher reads it: any bytes. Either they
// are refused with one of the reader's own errors, or they are read into an
// index that holds together, whose bytes are the input itself (one form for
// each index), and over which any answer of the search gives a plan whose
// ranges cover every block not found and nothing outside the blob's deflate
// data.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/delta/index.h"
#include "internal/delta/plan.h"
#include "internal/delta/search.h"

namespace {

namespace delta = zelvar::delta;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void checkIndex(const delta::Index& index) {
  const std::vector<delta::Restart>& r = index.restarts;
  require(r.size() >= 2 && r.front() == delta::deflateStart() &&
          r.back() == delta::deflateEnd(index.contentSize, index.blobSize));
  for (size_t i = 1; i < r.size(); ++i) {
    require(r[i].bitOffset > r[i - 1].bitOffset);
    require(r[i].contentOffset > r[i - 1].contentOffset ||
            (index.contentSize == 0 && r.size() == 2));
  }
  require(static_cast<int64_t>(index.blocks.size()) ==
          (index.contentSize + index.blockSize() - 1) / index.blockSize());
}

void checkPlan(const delta::Index& index, const std::vector<int64_t>& offsets,
               const delta::Plan& plan) {
  int64_t bytes = 0;
  int64_t decoded = 0;
  int64_t lastEnd = -1;
  for (const delta::FetchRange& f : plan.ranges) {
    require(f.restart + 1 < index.restarts.size());
    const delta::Restart& from = index.restarts[f.restart];
    require(f.firstByte == from.firstByte() && f.contentBegin == from.contentOffset);
    require(f.firstByte < f.endByte && f.endByte <= index.blobSize - delta::kGzipTrailerSize);
    require(f.contentBegin < f.contentEnd && f.contentEnd <= index.contentSize);
    require(f.contentBegin > lastEnd);
    lastEnd = f.contentEnd;
    bytes += f.endByte - f.firstByte;
    decoded += f.contentEnd - f.contentBegin;
  }
  require(plan.fetchBytes == bytes && plan.copyBytes == index.contentSize - decoded);
  // Every byte of a block not found lies in a range.
  size_t next = 0;
  for (size_t k = 0; k < index.blocks.size(); ++k) {
    if (k < offsets.size() && offsets[k] >= 0) continue;
    const int64_t start = index.blockStart(k);
    const int64_t end = start + index.blockLength(k);
    for (int64_t at = start; at < end;) {
      while (next < plan.ranges.size() && plan.ranges[next].contentEnd <= at) ++next;
      require(next < plan.ranges.size() && plan.ranges[next].contentBegin <= at);
      at = plan.ranges[next].contentEnd;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zelvar::Result<delta::Index> index = delta::parseIndex(input);
  if (!index) {
    require(index.error().message().starts_with("delta index: "));
    return 0;
  }
  require(delta::encodeIndex(*index) == input);
  checkIndex(*index);
  // Blocks found or not as the input's bytes have it, a few join gaps.
  std::vector<int64_t> offsets(index->blocks.size());
  for (size_t k = 0; k < offsets.size(); ++k) {
    offsets[k] = data[(k * 7) % size] & 1 ? delta::kNotFound : static_cast<int64_t>(k);
  }
  for (int64_t gap : {int64_t{0}, delta::kJoinGap, int64_t{1} << 40}) {
    checkPlan(*index, offsets, delta::makePlan(*index, offsets, gap));
  }
  return 0;
}
