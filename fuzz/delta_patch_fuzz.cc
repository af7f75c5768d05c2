// A patch as a launcher runs it, against what an outsider may control: the
// old file in the game folder, the index (as if its hash had been
// forged), and a byte of a range as it comes from the server. The blob and
// the content are genuine and fixed.
//
// Input: a flags byte (1: the index follows, 2: a range byte is changed),
// for a changed byte two bytes of where, for an index two bytes of its
// length and its bytes, then the old file as a list of pieces: a byte
// 0x80 | n followed by three bytes of offset copies 64 * (n + 1) bytes of
// the content from there (the offset taken modulo the content's size);
// a byte n < 0x80 is followed by n bytes of its own.
//
// Whatever the input, the patch ends, and what it rebuilds matches the
// index it used block for block; with the genuine index and ranges it
// always succeeds and rebuilds the content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/delta/build.h"
#include "internal/delta/checksum.h"
#include "internal/delta/index.h"
#include "internal/delta/plan.h"
#include "internal/delta/random_reader.h"
#include "internal/delta/rebuild.h"
#include "internal/delta/search.h"
#include "internal/gzip/gzip.h"

namespace {

namespace delta = zelvar::delta;
using zelvar::Result;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// 160 KiB of noise and 160 KiB of words: several deflate blocks of each.
struct Genuine {
  std::string content;
  std::string blob;
  std::string indexBytes;
  delta::Index index;
};

const Genuine& genuine() {
  static const Genuine g = [] {
    Genuine out;
    uint64_t seed = 7;
    for (int i = 0; i < 160 * 1024; ++i) out.content.push_back(static_cast<char>(splitmix(seed)));
    while (out.content.size() < 320 * 1024) {
      for (uint64_t n = 2 + splitmix(seed) % 8; n > 0; --n) {
        out.content.push_back(static_cast<char>('a' + splitmix(seed) % 26));
      }
      out.content.push_back(' ');
    }
    // One member with a plain header: as the publisher's, one piece.
    out.blob = zelvar::gzip::compress(out.content, 9);
    delta::MemoryReader reader(out.blob);
    Result<std::optional<std::string>> built = delta::buildIndex(
        reader, static_cast<int64_t>(out.blob.size()), static_cast<int64_t>(out.content.size()));
    if (!built || !*built) std::abort();
    out.indexBytes = **built;
    Result<delta::Index> parsed = delta::parseIndex(out.indexBytes);
    if (!parsed) std::abort();
    out.index = *parsed;
    return out;
  }();
  return g;
}

class Slice : public zelvar::gzip::Source {
 public:
  explicit Slice(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

class Ranges : public delta::RangeSource {
 public:
  Ranges(const delta::Plan& plan, int64_t changed) : plan_(plan), changed_(changed) {}
  Result<std::unique_ptr<zelvar::gzip::Source>> open(size_t range) override {
    const std::string& blob = genuine().blob;
    const delta::FetchRange& r = plan_.ranges[range];
    // A lying index may ask for bytes past the blob: they do not come.
    const auto size = static_cast<int64_t>(blob.size());
    const int64_t first = std::min(r.firstByte, size);
    std::string bytes = blob.substr(static_cast<size_t>(first),
                                    static_cast<size_t>(std::min(r.endByte, size) - first));
    if (changed_ >= first && changed_ < first + static_cast<int64_t>(bytes.size())) {
      bytes[static_cast<size_t>(changed_ - first)] ^= 0x10;
    }
    return std::unique_ptr<zelvar::gzip::Source>(new Slice(std::move(bytes)));
  }

 private:
  const delta::Plan& plan_;
  int64_t changed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Genuine& g = genuine();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto take = [&](size_t n) {
    const std::string_view out = in.substr(0, std::min(n, in.size()));
    in.remove_prefix(out.size());
    return out;
  };
  auto number = [&](size_t n) {
    uint64_t v = 0;
    for (unsigned char c : take(n)) v = v << 8 | c;
    return v;
  };
  const uint64_t flags = number(1);
  int64_t changed = -1;
  if (flags & 2) changed = static_cast<int64_t>(number(2) * 7 % g.blob.size());
  delta::Index index = g.index;
  if (flags & 1) {
    Result<delta::Index> parsed = delta::parseIndex(take(number(2)));
    if (!parsed) return 0;
    index = *parsed;
  }
  std::string old;
  while (!in.empty()) {
    const auto op = static_cast<unsigned char>(take(1)[0]);
    if (op & 0x80) {
      const size_t from = number(3) % g.content.size();
      old += g.content.substr(from, 64 * ((op & 0x7f) + 1));
    } else {
      old += take(op);
    }
  }

  delta::MemoryReader reader(old);
  Result<std::vector<int64_t>> offsets =
      delta::findBlocks(index, reader, static_cast<int64_t>(old.size()), 1);
  require(offsets.has_value() && offsets->size() == index.blocks.size());
  const delta::Plan plan = delta::makePlan(index, *offsets);
  Ranges ranges(plan, changed);
  std::string rebuilt;
  const zelvar::Status done =
      delta::rebuild(index, plan, reader, ranges, [&](std::span<const char> d) {
        rebuilt.append(d.data(), d.size());
        return zelvar::Status{};
      });
  const bool genuineRun = !(flags & 1) && changed < 0;
  require(done.has_value() || !genuineRun);
  if (!done) return 0;
  require(static_cast<int64_t>(rebuilt.size()) == index.contentSize);
  for (size_t k = 0; k < index.blocks.size(); ++k) {
    const std::string_view block = std::string_view(rebuilt).substr(
        static_cast<size_t>(index.blockStart(k)), static_cast<size_t>(index.blockLength(k)));
    require(delta::strongHash(block) == index.blocks[k].strong);
  }
  if (!(flags & 1)) require(rebuilt == g.content);
  return 0;
}
