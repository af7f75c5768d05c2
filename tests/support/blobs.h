// Manifest entries and gzip blobs made up for the transfer tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/sha256.h"

namespace zelvar::test {

inline std::string hashOf(std::string_view content) {
  platform::Sha256 h;
  h.update(content.data(), content.size());
  return platform::hexDigest(h.finish());
}

// The entry for `content` at `path`, its gzSize that of gzip::compress.
inline dist::FileEntry entryFor(std::string_view content, std::string path = "file.bin") {
  return dist::FileEntry{std::move(path), static_cast<int64_t>(content.size()), hashOf(content),
                         static_cast<int64_t>(gzip::compress(content).size())};
}

// "/blobs/<hash>.gz", where the blob of an entry is served.
inline std::string blobTarget(const dist::FileEntry& f) {
  std::string target = "/";
  target += blobPath(f.sha256);
  return target;
}

// The whole of the gzip stream `gz`, unpacked; the decoder's error when it
// is no whole stream.
inline Result<std::string> decompress(std::string_view gz) {
  class Bytes : public gzip::Source {
   public:
    explicit Bytes(std::string_view data) : data_(data) {}
    Result<size_t> read(std::span<char> buf) override {
      const size_t n = std::min(buf.size(), data_.size());
      if (n > 0) std::memcpy(buf.data(), data_.data(), n);
      data_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view data_;
  };
  Bytes source(gz);
  Result<std::unique_ptr<gzip::Reader>> reader = gzip::Reader::open(source);
  if (!reader) return reader.error();
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = (*reader)->read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Bytes that gzip cannot shrink, the same for the same seed.
inline std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

}  // namespace zelvar::test
