// Writes a benchmark corpus: the same bytes on every run and every machine.
//
//   corpus game DIR          about 2,000 files, about 1 GiB: three packs of
//                            200, 90 and 50 MiB and files of 10 KiB-2 MiB
//   corpus small DIR [N]     N files (default 60,000) of 1-16 KiB
//   corpus patch DIR         two releases of a game whose data is one pack
//                            of about 384 MiB (see patchMix)
//
// Half the files are incompressible (pseudo-random bytes), half text-like
// (lines of words drawn from a fixed vocabulary, so that deflate shrinks
// them about as much as real text). DIR must not exist yet.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// splitmix64: seeds; xoshiro256**: the stream.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (uint64_t& w : s_) w = splitmix(seed);
  }
  uint64_t next() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [lo, hi].
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

std::vector<std::string> vocabulary() {
  Rng r(0x766f6361);
  std::vector<std::string> words;
  for (int i = 0; i < 8192; ++i) {
    std::string w;
    size_t len = r.between(2, 11);
    for (size_t k = 0; k < len; ++k) w += static_cast<char>('a' + r.between(0, 25));
    words.push_back(w);
  }
  return words;
}

void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + part);
    }
  }
}

// The bytes of one file or asset from its seed: pseudo-random (8 bytes a
// step), or lines of words. fill() appends whole steps, so that content
// cut at any size is the start of one endless stream.
class Content {
 public:
  Content(bool text, uint64_t seed) : text_(text), r_(seed) {}
  void fill(std::string& buf, size_t atLeast) {
    static const std::vector<std::string> words = vocabulary();
    if (!text_) {
      while (buf.size() < atLeast) {
        uint64_t v = r_.next();
        buf.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
      return;
    }
    while (buf.size() < atLeast) {
      buf += std::to_string(++line_);
      int n = static_cast<int>(r_.between(5, 14));
      for (int k = 0; k < n; ++k) {
        // A skewed pick: common words come up far more often, as in prose.
        double u = r_.unit();
        size_t i = static_cast<size_t>(u * u * u * static_cast<double>(words.size()));
        buf += ' ';
        buf += words[i];
      }
      buf += r_.between(0, 3) == 0 ? ".\n" : ",\n";
    }
  }

 private:
  bool text_;
  Rng r_;
  uint64_t line_ = 0;
};

FILE* create(const std::string& path) {
  makeDirs(path.substr(0, path.rfind('/')));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("open " + path);
  return f;
}

void writeBytes(FILE* f, const std::string& path, const char* data, size_t size) {
  if (std::fwrite(data, 1, size, f) != size) fail("write " + path);
}

void closeFile(FILE* f, const std::string& path) {
  if (std::fclose(f) != 0) fail("close " + path);
}

// Writes `size` bytes to `path`, random or text-like, from `seed`.
void writeFile(const std::string& path, uint64_t size, bool text, uint64_t seed) {
  FILE* f = create(path);
  Content content(text, seed);
  std::string buf;
  buf.reserve((1 << 20) + 256);
  uint64_t left = size;
  while (left > 0) {
    buf.clear();
    content.fill(buf, 1 << 20);
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    writeBytes(f, path, buf.data(), take);
    left -= take;
  }
  closeFile(f, path);
}

// Log-uniform between lo and hi: many small files, fewer large ones.
uint64_t logUniform(Rng& r, double lo, double hi) {
  return static_cast<uint64_t>(std::exp(std::log(lo) + r.unit() * (std::log(hi) - std::log(lo))));
}

void gameMix(const std::string& dir) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t packs[] = {200 * kMiB, 90 * kMiB, 50 * kMiB};
  for (int i = 0; i < 3; ++i) {
    writeFile(dir + "/data/pack" + std::to_string(i) + ".pak", packs[i], i == 1, 1000 + i);
  }
  writeFile(dir + "/bin/game.exe", 3 * kMiB + 12345, false, 999);
  static const char* kinds[] = {"textures", "sounds", "models", "scripts", "maps", "locale"};
  Rng r(0x67616d65);
  for (int i = 0; i < 1996; ++i) {
    uint64_t size = logUniform(r, 10 * 1024, 2 * kMiB);
    char name[96];
    std::snprintf(name, sizeof name, "/data/%s/%02d/asset%04d.bin", kinds[(i / 2) % 6],
                  (i / 12) % 40, i);
    writeFile(dir + name, size, i % 2 == 1, 2000 + static_cast<uint64_t>(i));
  }
}

// Short paths on purpose: the signed manifest may not exceed 8 MiB, and
// the publisher's tool reckons each entry at about 136 bytes with such a
// path before it knows the sizes of the blobs, so that no more than about
// 61,000 files fit in one manifest.
void smallMix(const std::string& dir, int count) {
  Rng r(0x736d616c);
  for (int i = 0; i < count; ++i) {
    uint64_t size = r.between(1024, 16 * 1024);
    char name[64];
    std::snprintf(name, sizeof name, "/s/%03d/%05d", i / 250, i);
    writeFile(dir + name, size, i % 2 == 1, 500000 + static_cast<uint64_t>(i));
  }
}

// One asset of a pack: its content is made from (text, seed), cut to
// `size`, then `edits` overwrite a few bytes in place.
struct Asset {
  uint64_t size;
  bool text;
  uint64_t seed;
  std::vector<std::pair<uint64_t, std::string>> edits;
};

uint64_t writePack(const std::string& path, const std::vector<Asset>& assets) {
  FILE* f = create(path);
  std::string buf;
  uint64_t total = 0;
  for (const Asset& a : assets) {
    buf.clear();
    Content(a.text, a.seed).fill(buf, a.size);
    buf.resize(a.size);
    for (const auto& [at, bytes] : a.edits) buf.replace(at, bytes.size(), bytes);
    writeBytes(f, path, buf.data(), buf.size());
    total += a.size;
  }
  closeFile(f, path);
  return total;
}

// Two releases of a game, DIR/1.0 and DIR/1.1, whose data is one pack of
// about 384 MiB: assets of 16 KiB-2 MiB one after the other, random or
// text-like by turns of chance. The second release replaces a few assets
// with others, inserts a few (shifting everything after them), removes a
// few and overwrites a few bytes inside a few more; the executable is the
// same in both.
void patchMix(const std::string& dir) {
  constexpr uint64_t kMiB = 1 << 20;
  Rng r(0x7061746368);
  uint64_t seed = 3000000;
  auto asset = [&] {
    return Asset{logUniform(r, 16 * 1024, 2 * kMiB), r.unit() < 0.5, ++seed, {}};
  };
  std::vector<Asset> old;
  uint64_t size = 0;
  while (size < 384 * kMiB) {
    old.push_back(asset());
    size += old.back().size;
  }
  // Each change touches an asset of its own, none of the first few.
  enum class Change { kNone, kReplaced, kRemoved, kEdited, kInsertedBefore };
  std::vector<Change> change(old.size(), Change::kNone);
  auto pick = [&](Change c) {
    for (;;) {
      const auto i = static_cast<size_t>(r.between(8, old.size() - 1));
      if (change[i] == Change::kNone) {
        change[i] = c;
        return i;
      }
    }
  };
  std::vector<Asset> next = old;
  uint64_t replacedBytes = 0;
  uint64_t insertedBytes = 0;
  uint64_t removedBytes = 0;
  int editedBytes = 0;
  for (int n = 0; n < 3; ++n) {
    const size_t i = pick(Change::kReplaced);
    next[i] = asset();
    replacedBytes += next[i].size;
  }
  for (int n = 0; n < 3; ++n) removedBytes += old[pick(Change::kRemoved)].size;
  for (int n = 0; n < 4; ++n) {
    const size_t i = pick(Change::kEdited);
    std::string bytes(r.between(1, 32), '\0');
    for (char& c : bytes) c = static_cast<char>(r.next());
    next[i].edits.emplace_back(r.between(0, next[i].size - bytes.size()), bytes);
    editedBytes += static_cast<int>(bytes.size());
  }
  for (int n = 0; n < 3; ++n) pick(Change::kInsertedBefore);
  std::vector<Asset> release;
  for (size_t i = 0; i < next.size(); ++i) {
    if (change[i] == Change::kInsertedBefore) {
      release.push_back(asset());
      insertedBytes += release.back().size;
    }
    if (change[i] != Change::kRemoved) release.push_back(next[i]);
  }
  const uint64_t oldSize = writePack(dir + "/1.0/data/assets.pak", old);
  const uint64_t newSize = writePack(dir + "/1.1/data/assets.pak", release);
  for (const char* v : {"1.0", "1.1"}) {
    writeFile(dir + "/" + v + "/bin/game.exe", 3 * kMiB + 12345, false, 999);
  }
  std::printf(
      "pack: %zu assets, %llu bytes; next release %llu bytes: 3 replaced (%llu bytes now), "
      "3 inserted (%llu bytes), 3 removed (%llu bytes), %d bytes overwritten in 4\n",
      old.size(), static_cast<unsigned long long>(oldSize),
      static_cast<unsigned long long>(newSize), static_cast<unsigned long long>(replacedBytes),
      static_cast<unsigned long long>(insertedBytes), static_cast<unsigned long long>(removedBytes),
      editedBytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: corpus game DIR | corpus small DIR [N] | corpus patch DIR\n");
    return 2;
  }
  std::string mix = argv[1];
  std::string dir = argv[2];
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    std::fprintf(stderr, "corpus: %s exists already\n", dir.c_str());
    return 2;
  }
  if (mix == "game") {
    gameMix(dir);
  } else if (mix == "patch") {
    patchMix(dir);
  } else if (mix == "small") {
    smallMix(dir, argc > 3 ? std::atoi(argv[3]) : 60000);
  } else {
    std::fprintf(stderr, "corpus: unknown mix %s\n", mix.c_str());
    return 2;
  }
  return 0;
}
