/*
 * Checks the incremental SHA-256 against known digests by three routes: pieces fed by hand, the
 * same on several threads at once, and hashStream, which pulls its data from a callback. The first
 * two share a helper that makes its own hasher for a call, so the threads have no hash state in
 * common. The million-byte digest serves both the first and the last route, so the two must agree.
 */
#include "internal/platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace zelvar::platform {
namespace {

// Hashes `data` fed in pieces of `piece` bytes.
std::string hashInPieces(const std::string& data, size_t piece) {
  Sha256 sha;
  // `piece` must not be 0, or the loop would not end. Empty data gets no update() at all, just
  // finish().
  for (size_t at = 0; at < data.size(); at += piece) {
    sha.update(data.data() + at, std::min(piece, data.size() - at));
  }
  return hexDigest(sha.finish());
}

TEST(Sha256, StandardVectorsWhateverThePieces) {
  const std::string million(1000000, 'a');
  struct Case {
    const std::string& data;
    const char* digest;
  };
  const std::string empty, abc = "abc",
                           twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (const Case& c : {
           Case{empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           Case{million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    // 63 is one short of SHA-256's 64-byte block, so the pieces straddle block borders at shifting
    // offsets. The last size takes the data in one call and stays above 0 for empty data.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{997}, c.data.size() + 1}) {
      if (piece == 1 && c.data.size() > 1000) continue;
      EXPECT_EQ(hashInPieces(c.data, piece), c.digest) << c.data.size() << " in " << piece;
    }
  }
}

TEST(Sha256, IndependentHashesOnSeveralThreads) {
  // The digest of 100000 times "a".
  constexpr char kHundredThousandA[] =
      "6d1cf22d7cc09b085dfc25ee1a1f3ae0265804c607bc2074ad253bcc82fd81ee";
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each writes its own element, so no
  // lock is needed.
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&results, i] { results[i] = hashInPieces(std::string(100000, 'a'), 4096); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, kHundredThousandA);
}

// The shared read-and-hash loop: every piece counted and hashed in order,
// and a read's error passed on as it is.
TEST(Sha256, HashStreamCountsEveryPieceAndPassesErrorsOn) {
  const std::string data(1000000, 'a');
  size_t at = 0;
  std::vector<size_t> pieces;
  Result<StreamDigest> d = hashStream(
      [&](std::span<char> buf) -> Result<size_t> {
        // Short reads of varying size, the last one ending the data.
        size_t n = std::min({buf.size(), data.size() - at, 1 + at % 70000});
        // The reads start at 1, 2 and 4 bytes, as `at` goes 0, 1, 3. Once `at` reaches the end, n
        // is 0.
        std::copy_n(data.data() + at, n, buf.data());
        at += n;
        return n;
      },
      [&](size_t n) { pieces.push_back(n); });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(d->size, 1000000);
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), size_t{0}), data.size());

  int calls = 0;
  Result<StreamDigest> failed = hashStream([&](std::span<char> buf) -> Result<size_t> {
    // Two reads succeed first, so the error comes with hashing under way and must replace the
    // digest of "xx".
    if (++calls == 3) return Error("read: disk on fire");
    buf[0] = 'x';
    return size_t{1};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read: disk on fire");
}

}  // namespace
}  // namespace zelvar::platform
