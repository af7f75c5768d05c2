// Manifest entries and gzip blobs made up for the transfer tests.
#pragma once

#include <string>
#include <string_view>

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
inline dist::File entryFor(std::string_view content, std::string path = "file.bin") {
  return dist::File{std::move(path), static_cast<int64_t>(content.size()), hashOf(content),
                    static_cast<int64_t>(gzip::compress(content).size())};
}

// "/blobs/<hash>.gz", where the blob of an entry is served.
inline std::string blobTarget(const dist::File& f) { return "/blobs/" + f.sha256 + ".gz"; }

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
