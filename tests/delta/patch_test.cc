// A file patched from an old copy end to end: published as the publisher
// does it, searched, planned and rebuilt from the old file and ranges of
// the blob.
#include <gtest/gtest.h>

#include <functional>

#include "internal/delta/search.h"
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

TEST(Patch, ChangesCostWhatChanged) {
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

TEST(Patch, OldFileEmptyOrLarger) {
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

TEST(Patch, OneByteOfALargeIncompressibleFile) {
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

}  // namespace
}  // namespace zelvar::delta
