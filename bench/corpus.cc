// Writes a benchmark corpus: the same bytes on every run and every machine.
//
//   corpus game DIR          about 2,000 files, about 1 GiB: three packs of
//                            200, 90 and 50 MiB and files of 10 KiB-2 MiB
//   corpus small DIR [N]     N files (default 60,000) of 1-16 KiB
//
// Half the files are incompressible (pseudo-random bytes), half text-like
// (lines of words drawn from a fixed vocabulary, so that deflate shrinks
// them about as much as real text). DIR must not exist yet.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Writes `size` bytes to `path`, random or text-like, from `seed`.
void writeFile(const std::string& path, uint64_t size, bool text, uint64_t seed) {
  static const std::vector<std::string> words = vocabulary();
  makeDirs(path.substr(0, path.rfind('/')));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("open " + path);
  Rng r(seed);
  std::string buf;
  buf.reserve((1 << 20) + 256);
  uint64_t left = size;
  uint64_t line = 0;
  while (left > 0) {
    buf.clear();
    if (!text) {
      while (buf.size() < (1 << 20)) {
        uint64_t v = r.next();
        buf.append(reinterpret_cast<const char*>(&v), sizeof v);
      }
    } else {
      while (buf.size() < (1 << 20)) {
        buf += std::to_string(++line);
        int n = static_cast<int>(r.between(5, 14));
        for (int k = 0; k < n; ++k) {
          // A skewed pick: common words come up far more often, as in prose.
          double u = r.unit();
          size_t i = static_cast<size_t>(u * u * u * static_cast<double>(words.size()));
          buf += ' ';
          buf += words[i];
        }
        buf += r.between(0, 3) == 0 ? ".\n" : ",\n";
      }
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (std::fwrite(buf.data(), 1, take, f) != take) fail("write " + path);
    left -= take;
  }
  if (std::fclose(f) != 0) fail("close " + path);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: corpus game DIR | corpus small DIR [N]\n");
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
  } else if (mix == "small") {
    smallMix(dir, argc > 3 ? std::atoi(argv[3]) : 60000);
  } else {
    std::fprintf(stderr, "corpus: unknown mix %s\n", mix.c_str());
    return 2;
  }
  return 0;
}
