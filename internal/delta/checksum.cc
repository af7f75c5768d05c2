/*
 * Computes the two sums of a match block and cuts a stream of content into such blocks.
 * BlockSummer::add sums whole blocks straight from the caller's bytes and keeps only an incomplete
 * one in partial_, which the next add tops up before anything else; finish sums what is left there
 * as the shorter last block and hands over the list. Both sums of a block are computed afresh from
 * its bytes, so how the content was split between calls does not affect them.
 */
#include "internal/delta/checksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zelvar::delta {
namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian loads, whatever the machine's order.
template <class T>
T load(const unsigned char* p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    // From the last byte down, so that p[0] ends in the lowest 8 bits: the bytes 01 02 00 00 load
    // as 0x0201.
    for (size_t i = sizeof v; i-- > 0;) v = static_cast<T>(v << 8 | p[i]);
  }
  return v;
}

uint64_t load64(const unsigned char* p) { return load<uint64_t>(p); }
uint32_t load32(const unsigned char* p) { return load<uint32_t>(p); }

uint64_t round(uint64_t acc, uint64_t input) {
  acc += input * kPrime2;
  acc = rotl(acc, 31);
  return acc * kPrime1;
}

uint64_t mergeRound(uint64_t acc, uint64_t val) {
  acc ^= round(0, val);
  return acc * kPrime1 + kPrime4;
}

}  // namespace

uint32_t weakSum(std::span<const char> data) {
  RollingSum sum;
  sum.reset({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
  return sum.weak();
}

uint64_t strongHash(std::span<const char> data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* const end = p + data.size();
  uint64_t h = 0;
  if (data.size() >= 32) {
    uint64_t v1 = kPrime1 + kPrime2;
    uint64_t v2 = kPrime2;
    uint64_t v3 = 0;
    uint64_t v4 = 0 - kPrime1;
    // Each lane takes 8 bytes of a 32-byte stripe; at most 31 bytes are left for the loops below.
    for (; end - p >= 32; p += 32) {
      v1 = round(v1, load64(p));
      v2 = round(v2, load64(p + 8));
      v3 = round(v3, load64(p + 16));
      v4 = round(v4, load64(p + 24));
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = mergeRound(h, v1);
    h = mergeRound(h, v2);
    h = mergeRound(h, v3);
    h = mergeRound(h, v4);
  } else {
    h = kPrime5;
  }
  h += static_cast<uint64_t>(data.size());
  // A tail of 15 bytes takes one step of 8, one of 4 and three of a single byte.
  for (; end - p >= 8; p += 8) {
    h ^= round(0, load64(p));
    h = rotl(h, 27) * kPrime1 + kPrime4;
  }
  if (end - p >= 4) {
    h ^= uint64_t{load32(p)} * kPrime1;
    h = rotl(h, 23) * kPrime2 + kPrime3;
    p += 4;
  }
  for (; p < end; ++p) {
    h ^= *p * kPrime5;
    h = rotl(h, 11) * kPrime1;
  }
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

void BlockSummer::sum(std::span<const char> block) {
  sums_.push_back(BlockSum{weakSum(block), strongHash(block)});
}

void BlockSummer::add(std::span<const char> content) {
  if (!partial_.empty()) {
    // With blocks of 4096 bytes and 4000 held, a piece of 200 gives 96 here and leaves 104 for the
    // code below.
    const size_t take = std::min(blockSize_ - partial_.size(), content.size());
    partial_.insert(partial_.end(), content.begin(), content.begin() + take);
    content = content.subspan(take);
    // The piece is used up and the block still open; going on would let the assign below overwrite
    // it.
    if (partial_.size() < blockSize_) return;
    sum(partial_);
    partial_.clear();
  }
  for (; content.size() >= blockSize_; content = content.subspan(blockSize_)) {
    sum(content.first(blockSize_));
  }
  partial_.assign(content.begin(), content.end());
}

std::vector<BlockSum> BlockSummer::finish() {
  // Content that ends on a block boundary leaves nothing here, so no empty block is added, and
  // empty content gives no sums.
  if (!partial_.empty()) sum(partial_);
  partial_.clear();
  return std::move(sums_);
}

}  // namespace zelvar::delta
