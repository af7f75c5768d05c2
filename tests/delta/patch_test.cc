// A file patched from an old copy end to end: published as the publisher
// does it, searched, planned and rebuilt from the old file and ranges of
// the blob.
#include <gtest/gtest.h>

#include <functional>

#include "internal/delta/random_reader.h"
#include "internal/delta/rebuild.h"
#include "internal/delta/search.h"
#include "internal/gzip/gzip.h"
#include "tests/delta/delta_fixture.h"

namespace zelvar::delta {
namespace {

using test::noise;
using test::Patch;
using test::patch;
using test::publish;
using test::Published;
using test::text;

constexpr size_t kMiB = 1 << 20;

// Half incompressible, half text: a pack of assets.
std::string pack(size_t size, uint64_t seed) {
  std::string out;
  for (uint64_t i = 0; out.size() < size; ++i) {
    const size_t part = 300 * 1024 + (seed + i) % 7 * 50 * 1024;
    out += i % 2 == 0 ? noise(part, seed + i) : text(part, seed + i);
  }
  out.resize(size);
  return out;
}

std::string cut(const std::string& s, size_t at, size_t n) {
  return s.substr(0, at) + s.substr(at + n);
}

struct Change {
  const char* name;
  std::function<std::string(const std::string& old)> make;
  int64_t mostFetched;  // bytes of the blob, or -1: all of its deflate data
};

TEST(DeltaPatch, ChangesCostWhatChanged) {
  const std::string old = pack(4 * kMiB, 1);
  const Change changes[] = {
      {"the same", [](const std::string& o) { return o; }, 0},
      {"a few bytes edited in place",
       [](const std::string& o) {
         std::string s = o;
         for (size_t i = 0; i < 10; ++i) s[kMiB + 123 + i * 7] ^= 0x5a;
         return s;
       },
       64 * 1024},
      {"bytes inserted early",
       [](const std::string& o) { return o.substr(0, 1000) + noise(5000, 9) + o.substr(1000); },
       64 * 1024},
      {"bytes removed early", [](const std::string& o) { return cut(o, 1000, 5000); }, 64 * 1024},
      {"halves swapped",
       [](const std::string& o) { return o.substr(2 * kMiB + 777) + o.substr(0, 2 * kMiB + 777); },
       128 * 1024},
      {"text inserted in text",
       [](const std::string& o) { return o.substr(0, 400000) + text(3000, 5) + o.substr(400000); },
       128 * 1024},
      {"a tail appended", [](const std::string& o) { return o + noise(100000, 3); }, 160 * 1024},
      {"nothing in common", [](const std::string&) { return pack(4 * kMiB, 2); }, -1},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const Published p = publish(c.make(old));
    const Patch one = patch(p.index, p.blob, old, 1);
    const Patch two = patch(p.index, p.blob, old, 2);
    ASSERT_TRUE(two.rebuilt) << two.rebuilt.error().message();
    EXPECT_EQ(two.content, p.content);
    EXPECT_EQ(one.offsets, two.offsets);
    const int64_t deflateBytes = static_cast<int64_t>(p.blob.size()) - 18;
    if (c.mostFetched < 0) {
      EXPECT_EQ(two.plan.fetchBytes, deflateBytes);
    } else {
      EXPECT_LE(two.plan.fetchBytes, c.mostFetched);
    }
    EXPECT_EQ(
        two.plan.copyBytes +
            [&] {
              int64_t decoded = 0;
              for (const FetchRange& r : two.plan.ranges) decoded += r.contentEnd - r.contentBegin;
              return decoded;
            }(),
        static_cast<int64_t>(p.content.size()));
    EXPECT_LE(p.indexBytes.size(), p.blob.size() / 100);
  }
}

TEST(DeltaPatch, OldFileEmptyOrLarger) {
  const Published p = publish(pack(3 * kMiB, 4));
  const std::string larger = noise(9 * kMiB + 5, 7) + p.content + noise(kMiB, 8);
  struct {
    const char* name;
    std::string old;
    int64_t fetched;
  } cases[] = {
      {"empty", "", static_cast<int64_t>(p.blob.size()) - 18},
      // Found across the stretches that the search cuts the old file into.
      {"holding the new content past 9 MiB", larger, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Patch r = patch(p.index, p.blob, c.old);
    ASSERT_TRUE(r.rebuilt) << r.rebuilt.error().message();
    EXPECT_EQ(r.content, p.content);
    EXPECT_EQ(r.plan.fetchBytes, c.fetched);
  }
}

TEST(DeltaPatch, OneByteOfALargeIncompressibleFile) {
  std::string content = noise(64 * kMiB, 11);
  std::string old = content;
  old[40 * kMiB + 5] ^= 1;
  const Published p = publish(std::move(content));
  const Patch r = patch(p.index, p.blob, old);
  ASSERT_TRUE(r.rebuilt) << r.rebuilt.error().message();
  EXPECT_EQ(r.content, p.content);
  ASSERT_EQ(r.plan.ranges.size(), 1u);
  // One deflate block of about 16 KiB, and an index of about 0.15 %.
  EXPECT_LE(r.plan.fetchBytes, 40 * 1024);
  EXPECT_LE(p.indexBytes.size(), p.blob.size() / 500);
}

// What must never pass for the new content: every case fails, and the sink
// received only the blocks before the one that failed.
class DeltaRefused : public ::testing::Test {
 protected:
  // Incompressible: stored deflate blocks, so a changed byte of a range
  // changes one byte of content and nothing else.
  DeltaRefused() : p_(publish(noise(2 * kMiB, 21))) {
    // The old file lacks one stretch in the middle: one range, from a
    // restart point inside the content.
    old_ = p_.content;
    for (size_t i = 0; i < 100; ++i) old_[kMiB + 1000 + i] ^= 0xff;
  }

  std::string blockText(size_t k) {
    return "delta: block " + std::to_string(k) + " of the new content does not match the index";
  }

  const Published p_;
  std::string old_;
};

TEST_F(DeltaRefused, ACorruptOrShortRange) {
  const Patch genuine = patch(p_.index, p_.blob, old_);
  ASSERT_TRUE(genuine.rebuilt);
  ASSERT_EQ(genuine.plan.ranges.size(), 1u);
  const FetchRange range = genuine.plan.ranges[0];
  // The block that the range's middle byte decodes into, about.
  const int64_t middle = (range.firstByte + range.endByte) / 2;
  struct {
    const char* name;
    std::function<void(size_t, std::string&)> corrupt;
    std::string error;
  } cases[] = {
      {"a byte changed",
       [&](size_t, std::string& bytes) {
         bytes[static_cast<size_t>(middle - range.firstByte)] ^= 1;
       },
       "delta: block"},
      {"cut short", [](size_t, std::string& bytes) { bytes.resize(bytes.size() / 2); },
       kErrUnexpectedEOF},
      {"empty", [](size_t, std::string& bytes) { bytes.clear(); }, kErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Patch r = patch(p_.index, p_.blob, old_, 2, c.corrupt);
    ASSERT_FALSE(r.rebuilt);
    EXPECT_EQ(r.rebuilt.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(r.content, p_.content.substr(0, r.content.size()));
    EXPECT_EQ(r.content.size() % p_.index.blockSize(), 0u);
  }
}

TEST_F(DeltaRefused, AnIndexThatLies) {
  const Patch genuine = patch(p_.index, p_.blob, old_);
  ASSERT_TRUE(genuine.rebuilt);
  const size_t r = genuine.plan.ranges.at(0).restart;
  const Restart& from = p_.index.restarts[r];
  const size_t shift = static_cast<size_t>(p_.index.blockShift);
  struct {
    const char* name;
    std::function<void(Index&)> lie;
    std::string error;
  } cases[] = {
      // Never in the old file: fetched, and the content decoded is not it.
      {"a wrong strong hash", [](Index& i) { i.blocks[10].strong ^= 1; }, "delta: block 10 "},
      // The range's content is put one byte before where it belongs.
      {"a restart one content byte early", [&](Index& i) { i.restarts[r].contentOffset -= 1; },
       "delta: block " + std::to_string((from.contentOffset - 1) >> shift) + " "},
      // Decoding starts inside a stored block's data.
      {"a restart a few bytes late", [&](Index& i) { i.restarts[r].bitOffset += 8 * 40; },
       "delta: block " + std::to_string(from.contentOffset >> shift) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Index lying = p_.index;
    c.lie(lying);
    // What the launcher holds: the bytes as read from their hash-named blob.
    Result<Index> parsed = parseIndex(encodeIndex(lying));
    ASSERT_TRUE(parsed) << parsed.error().message();
    const Patch got = patch(*parsed, p_.blob, old_);
    ASSERT_FALSE(got.rebuilt);
    const std::string& message = got.rebuilt.error().message();
    EXPECT_TRUE(message.starts_with(c.error) || message.starts_with(gzip::kErrCorrupt)) << message;
    EXPECT_EQ(got.content, p_.content.substr(0, got.content.size()));
  }
}

// An old file that changes between the search and the rebuild.
struct ChangingReader : RandomReader {
  explicit ChangingReader(std::string bytes) : data(std::move(bytes)) {}
  Result<size_t> readAt(int64_t offset, std::span<char> buf) override {
    return MemoryReader(data).readAt(offset, buf);
  }
  std::string data;
};

TEST_F(DeltaRefused, AnOldFileChangedSinceTheSearch) {
  ChangingReader old(old_);
  Result<std::vector<int64_t>> offsets =
      findBlocks(p_.index, old, static_cast<int64_t>(old_.size()), 2);
  ASSERT_TRUE(offsets);
  const Plan plan = makePlan(p_.index, *offsets);
  test::BlobRanges ranges(p_.blob, plan);
  std::string written;
  const Sink sink = [&](std::span<const char> d) {
    written.append(d.data(), d.size());
    return Status{};
  };

  old.data[1234567] ^= 1;
  Status changed = rebuild(p_.index, plan, old, ranges, sink);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), blockText(1234567 >> p_.index.blockShift));

  old.data.resize(kMiB);
  written.clear();
  test::BlobRanges again(p_.blob, plan);
  Status shrunk = rebuild(p_.index, plan, old, again, sink);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().message(), kErrOldEnded);
  EXPECT_GE(written.size(), kMiB);
  EXPECT_EQ(written, p_.content.substr(0, written.size()));
}

TEST_F(DeltaRefused, ErrorsOfTheSinkAndTheRangesPassThrough) {
  MemoryReader old(old_);
  Result<std::vector<int64_t>> offsets =
      findBlocks(p_.index, old, static_cast<int64_t>(old_.size()), 1);
  ASSERT_TRUE(offsets);
  const Plan plan = makePlan(p_.index, *offsets);
  test::BlobRanges ranges(p_.blob, plan);
  Status full = rebuild(p_.index, plan, old, ranges,
                        [](std::span<const char>) -> Status { return Error("disk full"); });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "disk full");

  class Unreachable : public RangeSource {
    Result<std::unique_ptr<gzip::Source>> open(size_t) override {
      return Error("connection refused");
    }
  } unreachable;
  Status refused =
      rebuild(p_.index, plan, old, unreachable, [](std::span<const char>) { return Status{}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connection refused");

  // A plan for another index.
  const Plan other = makePlan(publish(noise(kMiB, 3)).index, {});
  test::BlobRanges otherRanges(p_.blob, other);
  Status misfit =
      rebuild(p_.index, other, old, otherRanges, [](std::span<const char>) { return Status{}; });
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().message(), kErrPlanMisfit);
}

}  // namespace
}  // namespace zelvar::delta
