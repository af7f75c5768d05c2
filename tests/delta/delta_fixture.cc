/*
 * Makes repeatable test data and carries it through the whole delta path. publish packs content
 * into a blob, builds the index and parses it back from its bytes; patch then searches the old
 * content, plans and rebuilds, with BlobRanges handing out slices of the blob as the plan's ranges
 * are opened. Both return what the stages gave, so that a test can look at each.
 */
#include "tests/delta/delta_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/delta/build.h"
#include "internal/delta/random_reader.h"
#include "internal/delta/search.h"
#include "tests/delta/piece_blob.h"

namespace zelvar::test {
namespace {

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class StringSource : public gzip::Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

std::string noise(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  // A size that is no multiple of 8 takes just the first bytes of the last value: 13 gives 8 and
  // then 5.
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = splitmix(seed);
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return out;
}

std::string text(size_t size, uint64_t seed) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    uint64_t s = 0x766f6361;
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      for (uint64_t n = 2 + splitmix(s) % 9; n > 0; --n) {
        word.push_back(static_cast<char>('a' + splitmix(s) % 26));
      }
      w.push_back(word);
    }
    return w;
  }();
  std::string out;
  // The last round starts at size - 1 at most and adds up to 10 letters and a separator, so 16
  // spare bytes avoid a reallocation.
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[splitmix(seed) % words.size()];
    out.push_back(splitmix(seed) % 12 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

Published publish(std::string content) {
  Published p;
  p.content = std::move(content);
  p.blob = pieceBlob(p.content);
  delta::MemoryReader blob(p.blob);
  Result<std::optional<std::string>> built = delta::buildIndex(
      blob, static_cast<int64_t>(p.blob.size()), static_cast<int64_t>(p.content.size()));
  EXPECT_TRUE(built) << built.error().message();
  // An error and an empty optional both end here, with `index` left as constructed; the failure is
  // recorded but the caller goes on.
  if (!built || !*built) {
    ADD_FAILURE() << "no index";
    return p;
  }
  p.indexBytes = **built;
  Result<delta::Index> parsed = delta::parseIndex(p.indexBytes);
  EXPECT_TRUE(parsed) << parsed.error().message();
  if (parsed) p.index = std::move(*parsed);
  return p;
}

Result<std::unique_ptr<gzip::Source>> BlobRanges::open(size_t range) {
  const delta::FetchRange& r = plan_.ranges.at(range);
  std::string bytes =
      blob_.substr(static_cast<size_t>(r.firstByte), static_cast<size_t>(r.endByte - r.firstByte));
  // Works on the slice's own copy, so the blob stays whole for the next range; `served` counts
  // what is left after the change.
  if (corrupt) corrupt(range, bytes);
  served += static_cast<int64_t>(bytes.size());
  return std::unique_ptr<gzip::Source>(new StringSource(std::move(bytes)));
}

Patch patch(const delta::Index& index, const std::string& blob, std::string_view old, int threads,
            const std::function<void(size_t range, std::string& bytes)>& corrupt) {
  Patch out;
  delta::MemoryReader oldReader(old);
  Result<std::vector<int64_t>> offsets =
      delta::findBlocks(index, oldReader, static_cast<int64_t>(old.size()), threads);
  // A failed search is told through `rebuilt`, with offsets, plan and content left as constructed.
  if (!offsets) {
    out.rebuilt = offsets.error();
    return out;
  }
  out.offsets = *offsets;
  out.plan = delta::makePlan(index, *offsets);
  BlobRanges ranges(blob, out.plan);
  ranges.corrupt = corrupt;
  out.rebuilt = delta::rebuild(index, out.plan, oldReader, ranges, [&](std::span<const char> d) {
    out.content.append(d.data(), d.size());
    return Status{};
  });
  return out;
}

}  // namespace zelvar::test
