// Times the search of an old file for the blocks of a new one against
// SHA-256 of the same file, as the launcher hashes it:
//
//   zelvar-bench-delta [SIZE_MIB] [DIR]
//
// writes an old file of SIZE_MIB MiB (default 512) into DIR (default the
// system's folder for temporary files), half incompressible and half text,
// and a new content that differs from it by a few edits, insertions and
// removals; reads the old file once to bring it into memory, then prints
// MB/s of each. The index is made from the new content directly with the
// block size that its blob would get when incompressible; the search needs
// nothing else of it. Also times two worst cases: an old file of zeros and
// the smallest blocks (4 KiB, the most of them to look for).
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
#include "internal/delta/random_reader.h"
#include "internal/delta/search.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace {

using zelvar::Result;
namespace delta = zelvar::delta;
namespace platform = zelvar::platform;

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Alternating parts of 256 KiB to 2 MiB: random bytes, and lines of words.
std::string content(size_t size, uint64_t seed) {
  std::string out;
  out.reserve(size);
  bool text = false;
  while (out.size() < size) {
    const size_t part = (256 << 10) + splitmix(seed) % (1792 << 10);
    const size_t end = std::min(size, out.size() + part);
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
        const size_t n = std::min<size_t>(8, end - out.size());
        out.append(reinterpret_cast<const char*>(&v), n);
      }
    }
    text = !text;
  }
  return out;
}

// A release: a few parts replaced, inserted, removed and edited in place.
std::string release(const std::string& old) {
  std::string s = old;
  uint64_t seed = 99;
  const size_t step = s.size() / 16;
  for (size_t i = 1; i < 16; ++i) {
    const size_t at = i * step + splitmix(seed) % (step / 2);
    switch (i % 4) {
      case 0:
        for (size_t j = 0; j < 40; ++j) s[at + j * 101] ^= 0x20;
        break;
      case 1:
        s.insert(at, content(100000, seed + i));
        break;
      case 2:
        s.erase(at, 150000);
        break;
      default:
        s.replace(at, 200000, content(200000, seed + i));
    }
  }
  return s;
}

delta::Index indexOf(const std::string& content, int shift) {
  delta::Index index;
  index.blockShift = shift;
  index.contentSize = static_cast<int64_t>(content.size());
  index.blobSize = index.contentSize + 18;
  index.restarts = {delta::deflateStart(), delta::deflateEnd(index.contentSize, index.blobSize)};
  delta::BlockSummer summer(shift);
  summer.add(content);
  index.blocks = summer.finish();
  return index;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool writeAll(const std::string& path, const std::string& data) {
  Result<platform::File> f = platform::createTruncate(path, 0644);
  return f && f->write(data) && f->close();
}

// Times the search of the file at `path` (`size` bytes) on `threads` threads.
bool timeSearch(const char* what, const delta::Index& index, const std::string& path, int64_t size,
                int threads) {
  Result<platform::File> f = platform::openRead(path);
  if (!f) return false;
  delta::FileReader reader(*f);
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  Result<std::vector<int64_t>> found = delta::findBlocks(index, reader, size, threads);
  const double took = seconds(start);
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  if (!found) {
    std::fprintf(stderr, "search: %s\n", found.error().message().c_str());
    return false;
  }
  size_t hits = 0;
  for (int64_t at : *found) hits += at != delta::kNotFound;
  std::printf("%-30s %d thread%s %6.0f MB/s %6.0f MB/s %7zu of %7zu blocks found\n", what, threads,
              threads == 1 ? " " : "s", static_cast<double>(size) / took / 1e6,
              static_cast<double>(size) / cpu / 1e6, hits, found->size());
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
  const std::string oldPath = platform::joinPath(*dir, "old.bin");
  const std::string zeroPath = platform::joinPath(*dir, "zeros.bin");
  const std::string old = content(mib << 20, 1);
  const std::string next = release(old);
  const auto size = static_cast<int64_t>(old.size());
  if (!writeAll(oldPath, old) || !writeAll(zeroPath, std::string(old.size(), '\0'))) {
    std::fprintf(stderr, "cannot write into %s\n", dir->c_str());
    return 1;
  }
  (void)platform::hashFile(oldPath);  // into the page cache

  std::printf("%-30s %-8s %11s %11s\n", "", "", "wall", "CPU time");
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  if (!platform::hashFile(oldPath)) return 1;
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  std::printf("%-30s %d thread  %6.0f MB/s %6.0f MB/s\n", "SHA-256 of the old file", 1,
              static_cast<double>(size) / seconds(start) / 1e6,
              static_cast<double>(size) / cpu / 1e6);

  const int shift =
      delta::chooseBlockShift(static_cast<int64_t>(next.size()), static_cast<int64_t>(next.size()));
  const delta::Index index = indexOf(next, shift);
  const delta::Index smallest = indexOf(next, delta::kMinBlockShift);
  char what[64];
  std::snprintf(what, sizeof what, "search, %lld KiB blocks", (1LL << shift) >> 10);
  bool ok = true;
  for (int threads : {1, 2}) ok = ok && timeSearch(what, index, oldPath, size, threads);
  for (int threads : {1, 2}) {
    ok = ok && timeSearch("search, 4 KiB blocks", smallest, oldPath, size, threads);
  }
  for (int threads : {1, 2})
    ok = ok && timeSearch("search, old file of zeros", index, zeroPath, size, threads);
  (void)platform::removeFile(oldPath);
  (void)platform::removeFile(zeroPath);
  if (argc <= 2) (void)platform::removeEmptyDir(*dir);
  return ok ? 0 : 1;
}
