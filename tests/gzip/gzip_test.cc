#include "internal/gzip/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zelvar::gzip {
namespace {

// Hands out its data a few bytes at a time, to cross every buffer boundary.
class DripSource : public Source {
 public:
  DripSource(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

Result<std::string> decodeDripping(const std::string& data, size_t step) {
  DripSource src(data, step);
  Result<std::unique_ptr<Reader>> r = Reader::open(src);
  if (!r) return r.error();
  std::string out;
  char buf[1000];
  for (;;) {
    Result<size_t> n = (*r)->read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string bigText() {
  std::string s;
  for (int i = 0; i < 200000; ++i) s += std::to_string(i * 7919 % 100003) + ",";
  return s;
}

TEST(Gzip, RoundTripsAndJoinsMembers) {
  std::string text = bigText();
  for (size_t step : {size_t{1} << 20, size_t{7}}) {
    EXPECT_EQ(decodeDripping(compress(text), step).value(), text);
    EXPECT_EQ(decodeDripping(compress("") + compress("ab") + compress("") + compress("c"), step)
                  .value(),
              "abc");
  }
}

TEST(Gzip, Errors) {
  std::string good = compress("hello, world");
  std::string badCrc = good;
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badLen = good;
  badLen[badLen.size() - 1] ^= 1;
  std::string badData = compress(bigText());
  for (size_t i = 20; i < 60; ++i) badData[i] = 'x';
  struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", kErrEOF},
      {"cut header", good.substr(0, 5), kErrUnexpectedEOF},
      {"not gzip", "hello, world, this is plain", kErrHeader},
      {"cut body", good.substr(0, good.size() - 3), kErrUnexpectedEOF},
      {"bad crc", badCrc, kErrChecksum},
      {"bad length", badLen, kErrChecksum},
      {"stray bytes", good + "garbage!!!!!", kErrHeader},
      {"one stray byte", good + "x", kErrUnexpectedEOF},
      {"zero padding", good + std::string(16, '\0'), kErrHeader},
  };
  for (const auto& c : cases) {
    Result<std::string> r = decodeDripping(c.data, 3);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  Result<std::string> corrupt = decompress(badData);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().message().starts_with("flate: ") ||
              corrupt.error().message() == kErrChecksum)
      << corrupt.error().message();
}

TEST(Gzip, OpenChecksTheHeaderBeforeAnyRead) {
  DripSource src("definitely not a gzip stream", 4);
  Result<std::unique_ptr<Reader>> r = Reader::open(src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kErrHeader);
}

}  // namespace
}  // namespace zelvar::gzip
