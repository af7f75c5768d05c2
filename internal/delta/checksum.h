// The two sums of a block of content: a weak one that rolls along a file a
// byte at a time, so that a block can be looked for at every offset, and a
// strong one that decides whether a place really holds the block.
//
// Both are part of the index format (index.h): changing either one is a
// new format version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelvar::delta {

namespace detail {

constexpr std::array<uint32_t, 256> makeByteValues() {
  std::array<uint32_t, 256> values{};
  uint64_t state = 0;
  for (uint32_t& v : values) {
    // splitmix64, one step per byte value.
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  return values;
}

}  // namespace detail

// What each byte value counts for in the weak sum: the high halves of the
// first 256 outputs of splitmix64 from seed 0. Summing these instead of the
// bytes themselves keeps runs of one byte value, and blocks that differ by
// bytes summing alike, from all falling on a few sums.
inline constexpr std::array<uint32_t, 256> kByteValue = detail::makeByteValues();

// rsync's rolling checksum over kByteValue: for a window x[0..n),
//   a = sum of v(x[j]),  b = sum of (n - j) * v(x[j]),  both modulo 2^32,
// and the weak sum is a ^ rotl(b, 16). Any thread; one object per thread.
class RollingSum {
 public:
  // Starts over with `window` as the whole window.
  void reset(std::span<const unsigned char> window) {
    a_ = 0;
    b_ = 0;
    for (unsigned char c : window) {
      a_ += kByteValue[c];
      b_ += a_;
    }
    outWeight_ = static_cast<uint32_t>(window.size());
  }
  // Moves the window one byte on: `out` leaves at its start, `in` enters at
  // its end.
  void roll(unsigned char out, unsigned char in) {
    a_ += kByteValue[in] - kByteValue[out];
    b_ += a_ - outWeight_ * kByteValue[out];
  }
  uint32_t weak() const { return a_ ^ (b_ << 16 | b_ >> 16); }

 private:
  uint32_t a_ = 0;
  uint32_t b_ = 0;
  uint32_t outWeight_ = 0;  // the window's length, modulo 2^32
};

// The weak sum of `data` as a whole window.
uint32_t weakSum(std::span<const char> data);

// The strong hash: XXH64 with seed 0. Not a cryptographic hash: what it
// guards against is chance, and the whole file's SHA-256 has the last word.
uint64_t strongHash(std::span<const char> data);

// The sums of one match block.
struct BlockSum {
  uint32_t weak = 0;
  uint64_t strong = 0;

  bool operator==(const BlockSum&) const = default;
};

// The sums of every match block of a content fed to it in pieces of any
// size: blocks of 2^blockShift bytes, the last one shorter. One thread.
class BlockSummer {
 public:
  explicit BlockSummer(int blockShift) : blockSize_(size_t{1} << blockShift) {}
  void add(std::span<const char> content);
  // The sums, the last shorter block's included; the object is spent.
  std::vector<BlockSum> finish();

 private:
  void sum(std::span<const char> block);
  size_t blockSize_;
  std::vector<char> partial_;  // the start of a block that is not complete yet
  std::vector<BlockSum> sums_;
};

}  // namespace zelvar::delta
