// What the delta tests share: contents that deflate shrinks and that it
// cannot, a file published as the publisher does it (blob and index), and
// a patch run from an old file the way a launcher will run it, its ranges
// cut out of the blob.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/delta/index.h"
#include "internal/delta/plan.h"
#include "internal/delta/rebuild.h"
#include "internal/gzip/gzip.h"

namespace zelvar::test {

// Bytes that deflate cannot shrink, the same for the same seed.
std::string noise(size_t size, uint64_t seed);
// Lines of words that deflate shrinks about threefold, the same for the
// same seed.
std::string text(size_t size, uint64_t seed);

// A file as published: its content, blob and index.
struct Published {
  std::string content;
  std::string blob;
  std::string indexBytes;
  delta::Index index;
};

// Publishes `content`; fails the test when no index is made.
Published publish(std::string content);

// Serves the ranges of a plan as slices of a blob, exactly their bytes;
// `corrupt`, when set, changes what a range holds before it is served.
class BlobRanges : public delta::RangeSource {
 public:
  BlobRanges(const std::string& blob, const delta::Plan& plan) : blob_(blob), plan_(plan) {}
  Result<std::unique_ptr<gzip::Source>> open(size_t range) override;

  std::function<void(size_t range, std::string& bytes)> corrupt;
  int64_t served = 0;  // bytes handed out

 private:
  const std::string& blob_;
  const delta::Plan& plan_;
};

// A patch of the file that `index` describes from `old`, with the ranges
// taken from `blob` (and handed to `corrupt` first, when set).
struct Patch {
  std::vector<int64_t> offsets;  // findBlocks' answer
  delta::Plan plan;
  Status rebuilt;
  std::string content;  // what the sink received
};

Patch patch(const delta::Index& index, const std::string& blob, std::string_view old,
            int threads = 2,
            const std::function<void(size_t range, std::string& bytes)>& corrupt = {});

}  // namespace zelvar::test
