/*
 * Checks streaming gzip decoding on data built in memory: whole decodes, broken input, and decodes
 * taken up again partway. Compressed bytes pass through a source that limits how much each call
 * gives, and the reader is drained until it returns 0 or an error. For resuming, one full decode
 * yields both the output and the restart points. That output then supplies the window and CRC a
 * point needs, so the full decode has to come first.
 */
#include "internal/gzip/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/blobs.h"

namespace zelvar::gzip {
namespace {

// Hands out its data a few bytes at a time, to cross every buffer boundary.
class DripSource : public Source {
 public:
  DripSource(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(std::span<char> buf) override {
    // Once the data is used up the last term is 0, and a read of 0 tells the end. Ten bytes with a
    // step of 7 and a large buffer come as 7, 3, 0; a step of 0 would look like an empty stream.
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

// An error from the header or from a later read drops the output gathered so far; only a read of 0
// bytes returns it.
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
  // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int, which limits how far
  // the count can grow. The result is over a million bytes.
  for (int i = 0; i < 200000; ++i) s += std::to_string(i * 7919 % 100003) + ",";
  return s;
}

TEST(Gzip, RoundTripsAndJoinsMembers) {
  std::string text = bigText();
  // A step of 7 splits even the 10-byte gzip header over two reads.
  for (size_t step : {size_t{1} << 20, size_t{7}}) {
    EXPECT_EQ(decodeDripping(compress(text), step).value(), text);
    // The reader has to pass over empty members itself: a read of 0 after one of them would end
    // the loop before "c".
    EXPECT_EQ(
        decodeDripping(compress("") + compress("ab") + compress("") + compress("c"), step).value(),
        "abc");
  }
}

TEST(Gzip, Errors) {
  std::string good = compress("hello, world");
  std::string badCrc = good;
  // The trailer is a 4-byte CRC, then a 4-byte length, both little-endian, so this is the lowest
  // CRC byte. The flip at size - 1 below hits the top length byte and turns 12 into 16777228.
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badLen = good;
  badLen[badLen.size() - 1] ^= 1;
  std::string badData = compress(bigText());
  for (size_t i = 20; i < 60; ++i) badData[i] = 'x';
  // Bytes after a complete member are taken as the next member's header. Twelve stray bytes or
  // sixteen zeros are enough to fill one and be rejected, while a single byte runs out first and
  // counts as a cut stream.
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
  Result<std::string> corrupt = test::decompress(badData);
  ASSERT_FALSE(corrupt.has_value());
  // Overwritten deflate data may still decode to something, and then only the checksum catches it,
  // so either error will do.
  EXPECT_TRUE(corrupt.error().message() == std::string(kErrCorrupt) + " (zlib -3)" ||
              corrupt.error().message() == kErrChecksum)
      << corrupt.error().message();
}

// Decodes `data` whole, noting every restart point passed and the output
// up to it.
std::vector<RestartPoint> restartPoints(const std::string& data, std::string& out) {
  DripSource src(data, 5000);
  std::unique_ptr<Reader> r = Reader::open(src).value();
  r->noteRestartPoints(1);  // at every block boundary
  std::vector<RestartPoint> points;
  char buf[3000];
  for (;;) {
    size_t n = r->read(buf).value();
    if (n == 0) return points;
    out.append(buf, n);
    if (const std::optional<RestartPoint>& p = r->restartPoint()) {
      EXPECT_LE(p->out, static_cast<int64_t>(out.size()));
      // Two reads in a row may see the same point, so the compressed offset decides whether it is
      // new.
      if (points.empty() || points.back().in != p->in) points.push_back(*p);
    }
  }
}

// Decodes on from `at` with the window and CRC as `out` gives them, the
// window and CRC first passed to `spoil`.
Result<std::string> resumeAt(const std::string& data, const std::string& out, RestartPoint at,
                             const std::function<void(std::string&, uint32_t&)>& spoil = {}) {
  // `in` counts a partly used byte as consumed, so the source must start one byte earlier: in =
  // 1001 with bits = 3 starts at byte 1000.
  size_t from = static_cast<size_t>(at.in - (at.bits > 0 ? 1 : 0));
  DripSource src(data.substr(from), 777);
  // Back-references cannot reach into an earlier member, so the window stops at the member's
  // start: 100 bytes into a member it holds at most 100 bytes.
  size_t windowStart = static_cast<size_t>(
      std::max<int64_t>(at.memberOut, at.out - static_cast<int64_t>(kWindowSize)));
  std::string window = out.substr(windowStart, static_cast<size_t>(at.out) - windowStart);
  // The trailer's CRC covers the whole member, so the part decoded before `at` has to be counted
  // in.
  uint32_t crc = crc32(0, std::string_view(out).substr(static_cast<size_t>(at.memberOut),
                                                       static_cast<size_t>(at.out - at.memberOut)));
  if (spoil) spoil(window, crc);
  Result<std::unique_ptr<Reader>> r = Reader::resume(src, at, window, crc);
  if (!r) return r.error();
  std::string rest;
  char buf[4096];
  for (;;) {
    Result<size_t> n = (*r)->read(buf);
    if (!n) return n.error();
    if (*n == 0) return rest;
    rest.append(buf, *n);
  }
}

// A stream decoded on from any block boundary gives what the whole decode
// gave from there, whatever member it lies in and whatever bit it starts
// at; a wrong window or CRC never passes for the content.
// Members of text and of noise, and what they decode to.
std::string mixedMembers(std::string& plain) {
  std::string text = bigText();
  std::string noise;
  // Unsigned wraparound is intended, and the fixed seed gives the same bytes every run. The first
  // x is 1103527590, whose top byte is 65, 'A'.
  for (uint32_t x = 1; noise.size() < 300000;) {
    noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  }
  // The order must match the compressed members below.
  plain = text + noise + "tail" + text.substr(0, 100000);
  return compress(text, 1) + compress(noise) + compress("tail") +
         compress(text.substr(0, 100000), 9);
}

TEST(Gzip, ResumesAtEveryRestartPoint) {
  std::string plain;
  const std::string data = mixedMembers(plain);
  std::string out;
  std::vector<RestartPoint> points = restartPoints(data, out);
  ASSERT_EQ(out, plain);
  // Also guarantees that points[1] and the middle point used below exist.
  ASSERT_GE(points.size(), 8u);
  EXPECT_TRUE(
      std::any_of(points.begin(), points.end(), [](const RestartPoint& p) { return p.bits != 0; }));
  EXPECT_TRUE(std::any_of(points.begin(), points.end(),
                          [](const RestartPoint& p) { return p.memberOut > 0; }));
  for (const RestartPoint& at : points) {
    Result<std::string> rest = resumeAt(data, out, at);
    ASSERT_TRUE(rest) << at.in << ": " << rest.error().message();
    EXPECT_TRUE(*rest == out.substr(static_cast<size_t>(at.out))) << at.in;
  }

  const RestartPoint& mid = points[points.size() / 2];
  Result<std::string> badCrc = resumeAt(data, out, mid, [](std::string&, uint32_t& crc) { ++crc; });
  ASSERT_FALSE(badCrc);
  EXPECT_EQ(badCrc.error().message(), kErrChecksum);
  // Either an error or different output passes; only the right content from a wrong window fails.
  Result<std::string> badWindow =
      resumeAt(data, out, points[1], [](std::string& w, uint32_t&) { w.assign(w.size(), 'x'); });
  EXPECT_FALSE(badWindow && *badWindow == out.substr(static_cast<size_t>(points[1].out)));
  // Cutting the end leaves the offsets in `mid` valid.
  Result<std::string> cut = resumeAt(data.substr(0, data.size() - 3), out, mid);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), kErrUnexpectedEOF);
}

// Reads of 1 MiB pass many points each: every one is heard of, in order,
// and each is one to resume at.
TEST(Gzip, ReportsEveryRestartPoint) {
  std::string plain;
  const std::string data = mixedMembers(plain);
  std::string polledOut;
  const std::vector<RestartPoint> polled = restartPoints(data, polledOut);
  DripSource src(data, 1 << 20);
  std::unique_ptr<Reader> r = Reader::open(src).value();
  std::vector<RestartPoint> heard;
  r->reportRestartPoints([&](const RestartPoint& p) { heard.push_back(p); });
  std::string out;
  std::vector<char> buf(1 << 20);
  for (size_t n; (n = r->read(buf).value()) > 0;) out.append(buf.data(), n);
  ASSERT_EQ(out, plain);
  // Small reads find these points by polling; the callback must have heard each of them, and may
  // have heard more.
  for (const RestartPoint& p : polled) {
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const RestartPoint& h) {
      return h.in == p.in && h.out == p.out;
    })) << p.in;
  }
  for (size_t i = 0; i < heard.size(); ++i) {
    if (i > 0) {
      // Strictly greater, so a point reported twice fails too.
      ASSERT_GT(heard[i].in, heard[i - 1].in);
    }
    Result<std::string> rest = resumeAt(data, out, heard[i]);
    ASSERT_TRUE(rest) << heard[i].in << ": " << rest.error().message();
    EXPECT_TRUE(*rest == out.substr(static_cast<size_t>(heard[i].out))) << heard[i].in;
  }
}

// No read is made on the reader: open itself has to return the header error.
TEST(Gzip, OpenChecksTheHeaderBeforeAnyRead) {
  DripSource src("definitely not a gzip stream", 4);
  Result<std::unique_ptr<Reader>> r = Reader::open(src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kErrHeader);
}

}  // namespace
}  // namespace zelvar::gzip
