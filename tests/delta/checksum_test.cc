// The sums of the index: what both sides must compute alike.
#include "internal/delta/checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/delta/delta_fixture.h"

namespace zelvar::delta {
namespace {

TEST(DeltaChecksum, StrongHashIsXXH64) {
  std::string bytes;
  for (int i = 0; i < 1024; ++i) bytes.push_back(static_cast<char>(i));
  struct {
    std::string data;
    uint64_t hash;
  } cases[] = {
      {"", 0xef46db3751d8e999},
      {"a", 0xd24ec4f1a98c6e5b},
      {"abc", 0x44bc2cf5ad770999},
      {"0123456789abcdef0123456789abcde", 0x1fdfc63febacfde7},
      {"0123456789abcdef0123456789abcdef", 0x642a94958e71e6c5},
      {bytes + "xyz", 0xe146cb31b65bc21a},
  };
  for (const auto& c : cases) EXPECT_EQ(strongHash(c.data), c.hash) << c.data.size();
}

// The weak sum is part of the format: its value for given bytes never
// changes within a version.
TEST(DeltaChecksum, WeakSumIsPinned) {
  EXPECT_EQ(weakSum(std::string_view()), 0u);
  // splitmix64's first output from seed 0 is 0xe220a8397b1dcdaf.
  EXPECT_EQ(kByteValue[0], 0xe220a839u);
  EXPECT_EQ(weakSum(std::string_view("zelvar")), 0x941e88e9u);
}

TEST(DeltaChecksum, RollingEqualsSummingEachWindow) {
  // Runs of one byte and noise, where sums most easily go wrong.
  const std::string data = std::string(5000, '\0') + test::noise(5000, 1) + std::string(3000, 'x');
  for (size_t window : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(window);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    RollingSum sum;
    sum.reset({bytes, window});
    for (size_t i = 0;; ++i) {
      ASSERT_EQ(sum.weak(), weakSum(std::string_view(data).substr(i, window))) << i;
      if (i + window == data.size()) break;
      sum.roll(bytes[i], bytes[i + window]);
    }
  }
}

TEST(DeltaChecksum, BlockSumsWhateverThePieces) {
  const std::string content = test::noise(3 * 4096 + 5, 2);
  std::vector<BlockSum> want;
  for (size_t at = 0; at < content.size(); at += 4096) {
    const std::string_view block = std::string_view(content).substr(at, 4096);
    want.push_back(BlockSum{weakSum(block), strongHash(block)});
  }
  for (size_t piece : {size_t{1}, size_t{4095}, size_t{4096}, content.size()}) {
    BlockSummer summer(12);
    for (size_t at = 0; at < content.size(); at += piece) {
      summer.add(std::string_view(content).substr(at, piece));
    }
    EXPECT_EQ(summer.finish(), want) << piece;
  }
}

}  // namespace
}  // namespace zelvar::delta
