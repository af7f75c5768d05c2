// Measures patching a large file:
//
//   zelvar-bench-delta [SIZE_MIB] [DIR]
//
// Speed: writes an old pack of SIZE_MIB MiB (default 512) into DIR (default
// a new folder for temporary files), half incompressible and half text, and
// times, on one thread and on two, the search of it for the blocks of a new
// release of it against SHA-256 of the same file as the launcher hashes it:
// for the release, for a new content that has nothing in common with it
// (every offset rolled over), and for an old file of zeros. Wall time and
// CPU time are both shown: on a busy machine only the second tells the cost.
// The file is read once before, so that all come from memory. The indexes
// are made from the new content directly, with the block size the rule
// gives an incompressible file of that size.
//
// Cost: publishes a release of a pack of min(SIZE_MIB, 128) MiB as the
// publisher does (blob in pieces, index), patches the old pack to it and
// shows what a player fetches against the whole blob, for the release and
// for one byte changed.
//
// The release replaces a few assets, inserts a few (shifting all that
// follows), removes a few, edits a few bytes in place and zeroes a stretch.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal/delta/build.h"
#include "internal/delta/checksum.h"
#include "internal/delta/index.h"
#include "internal/delta/plan.h"
#include "internal/delta/random_reader.h"
#include "internal/delta/rebuild.h"
#include "internal/delta/search.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"
#include "tests/delta/piece_blob.h"

namespace {

using zelvar::Result;
using zelvar::Status;
namespace delta = zelvar::delta;
namespace platform = zelvar::platform;

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Alternating assets of 256 KiB to 2 MiB: random bytes, and lines of words.
std::string pack(size_t size, uint64_t seed) {
  std::string out;
  out.reserve(size);
  bool text = false;
  while (out.size() < size) {
    const size_t end = std::min(size, out.size() + (256 << 10) + splitmix(seed) % (1792 << 10));
    if (text) {
      while (out.size() < end) {
        for (uint64_t n = 2 + splitmix(seed) % 9; n > 0 && out.size() < end; --n) {
          out.push_back(static_cast<char>('a' + splitmix(seed) % 26));
        }
        if (out.size() < end) out.push_back(splitmix(seed) % 12 == 0 ? '\n' : ' ');
      }
    } else {
      while (out.size() < end) {
        const uint64_t v = splitmix(seed);
        out.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, end - out.size()));
      }
    }
    text = !text;
  }
  return out;
}

std::string release(const std::string& old) {
  std::string s = old;
  uint64_t seed = 99;
  const size_t step = s.size() / 17;
  for (size_t i = 1; i < 17; ++i) {
    const size_t at = i * step + splitmix(seed) % (step / 2);
    switch (i % 5) {
      case 0:
        for (size_t j = 0; j < 40; ++j) s[at + j * 101] ^= 0x20;
        break;
      case 1:
        s.insert(at, pack(100000, seed + i));
        break;
      case 2:
        s.erase(at, 150000);
        break;
      case 3:
        s.replace(at, 200000, pack(200000, seed + i));
        break;
      default:
        s.replace(at, 300000, std::string(300000, '\0'));
    }
  }
  return s;
}

delta::Index indexOf(const std::string& content) {
  const auto size = static_cast<int64_t>(content.size());
  delta::Index index;
  index.blockShift = delta::chooseBlockShift(size, size);
  index.contentSize = size;
  index.blobSize = size + 18;
  index.restarts = {delta::deflateStart(), delta::deflateEnd(size, index.blobSize)};
  delta::BlockSummer summer(index.blockShift);
  summer.add(content);
  index.blocks = summer.finish();
  return index;
}

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();

  void print(const char* what, int threads, int64_t bytes, const char* note) const {
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    const double cpuSeconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    std::printf("%-28s %d   %8.0f %8.0f   %s\n", what, threads,
                static_cast<double>(bytes) / wallSeconds / 1e6,
                static_cast<double>(bytes) / cpuSeconds / 1e6, note);
  }
};

bool writeAll(const std::string& path, const std::string& data) {
  Result<platform::File> f = platform::createTruncate(path, 0644);
  return f && f->write(data) && f->close();
}

bool timeSearch(const char* what, const delta::Index& index, const std::string& path,
                int64_t size) {
  for (int threads : {1, 2}) {
    Result<platform::File> f = platform::openRead(path);
    if (!f) return false;
    delta::FileReader reader(*f);
    const Clock clock;
    Result<std::vector<int64_t>> found = delta::findBlocks(index, reader, size, threads);
    if (!found) {
      std::fprintf(stderr, "search: %s\n", found.error().message().c_str());
      return false;
    }
    size_t hits = 0;
    for (int64_t at : *found) hits += at != delta::kNotFound;
    char note[64];
    std::snprintf(note, sizeof note, "%zu of %zu blocks found", hits, found->size());
    clock.print(what, threads, size, note);
  }
  return true;
}

bool speed(size_t mib, const std::string& dir) {
  const std::string oldPath = platform::joinPath(dir, "old.bin");
  const std::string zeroPath = platform::joinPath(dir, "zeros.bin");
  const std::string old = pack(mib << 20, 1);
  const auto size = static_cast<int64_t>(old.size());
  if (!writeAll(oldPath, old) || !writeAll(zeroPath, std::string(old.size(), '\0'))) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return false;
  }
  (void)platform::hashFile(oldPath);
  (void)platform::hashFile(zeroPath);
  const delta::Index next = indexOf(release(old));
  std::printf("%d MiB old file, blocks of %lld KiB     MB/s: wall      CPU\n",
              static_cast<int>(mib), (1LL << next.blockShift) >> 10);
  const Clock clock;
  if (!platform::hashFile(oldPath)) return false;
  clock.print("SHA-256", 1, size, "");
  const bool ok =
      timeSearch("search, a release", next, oldPath, size) &&
      timeSearch("search, nothing in common", indexOf(pack(mib << 20, 2)), oldPath, size) &&
      timeSearch("search, old file of zeros", next, zeroPath, size);
  (void)platform::removeFile(oldPath);
  (void)platform::removeFile(zeroPath);
  return ok;
}

class BlobRanges : public delta::RangeSource {
 public:
  BlobRanges(const std::string& blob, const delta::Plan& plan) : blob_(blob), plan_(plan) {}
  Result<std::unique_ptr<zelvar::gzip::Source>> open(size_t range) override {
    const delta::FetchRange& r = plan_.ranges[range];
    return std::unique_ptr<zelvar::gzip::Source>(new Slice(std::string_view(blob_).substr(
        static_cast<size_t>(r.firstByte), static_cast<size_t>(r.endByte - r.firstByte))));
  }

 private:
  class Slice : public zelvar::gzip::Source {
   public:
    explicit Slice(std::string_view rest) : rest_(rest) {}
    Result<size_t> read(std::span<char> buf) override {
      const size_t n = std::min(buf.size(), rest_.size());
      if (n > 0) std::memcpy(buf.data(), rest_.data(), n);
      rest_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view rest_;
  };
  const std::string& blob_;
  const delta::Plan& plan_;
};

bool cost(const char* what, const std::string& old, const std::string& next) {
  const std::string blob = zelvar::test::pieceBlob(next);
  delta::MemoryReader blobReader(blob);
  Result<std::optional<std::string>> bytes = delta::buildIndex(
      blobReader, static_cast<int64_t>(blob.size()), static_cast<int64_t>(next.size()));
  if (!bytes || !*bytes) return false;
  Result<delta::Index> index = delta::parseIndex(**bytes);
  if (!index) return false;
  delta::MemoryReader oldReader(old);
  Result<std::vector<int64_t>> found =
      delta::findBlocks(*index, oldReader, static_cast<int64_t>(old.size()), 2);
  if (!found) return false;
  const delta::Plan plan = delta::makePlan(*index, *found);
  BlobRanges ranges(blob, plan);
  std::string rebuilt;
  const Status done = delta::rebuild(*index, plan, oldReader, ranges, [&](std::span<const char> d) {
    rebuilt.append(d.data(), d.size());
    return Status{};
  });
  if (!done || rebuilt != next) {
    std::fprintf(stderr, "%s: the rebuild failed\n", what);
    return false;
  }
  const auto whole = static_cast<double>(blob.size());
  const auto indexSize = static_cast<double>((*bytes)->size());
  const auto fetched = static_cast<double>(plan.fetchBytes);
  std::printf("%-22s %9.1f %7.1f %4.2f%% %9.1f %5zu %9.1f %5.2f%%\n", what, whole / 1024,
              indexSize / 1024, 100 * indexSize / whole, fetched / 1024, plan.ranges.size(),
              (indexSize + fetched) / 1024, 100 * (indexSize + fetched) / whole);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  Result<std::string> dir = argc > 2 ? Result<std::string>(std::string(argv[2]))
                                     : platform::makeTempDir("zelvar-bench-delta-");
  if (!dir || mib == 0) {
    std::fprintf(stderr, "usage: zelvar-bench-delta [SIZE_MIB] [DIR]\n");
    return 2;
  }
  bool ok = speed(mib, *dir);
  if (argc <= 2) (void)platform::removeEmptyDir(*dir);

  const std::string old = pack(std::min<size_t>(mib, 128) << 20, 3);
  std::string oneByte = old;
  oneByte[oneByte.size() / 3] ^= 1;
  std::printf("\n%-22s %9s %7s %5s %9s %5s %9s %6s\n", "KiB", "blob", "index", "", "ranges",
              "count", "fetched", "");
  ok = ok && cost("a release", old, release(old)) && cost("one byte changed", old, oneByte);
  return ok ? 0 : 1;
}
