// SHA-256 over a stream: OpenSSL's libcrypto on POSIX, CNG on Windows; and
// the one loop that reads something to its end and hashes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/fs.h"

namespace zelvar::platform {

// One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // The digest; the object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lower-case hexadecimal digits, high half of each byte first.
std::string hexDigest(const std::array<uint8_t, 32>& digest);

// What hashing a stream found.
struct StreamDigest {
  std::string sha256;  // hash text of every byte read
  int64_t size = 0;    // how many bytes that was
};

// A source of bytes: up to buf.size() of them, 0 at its end.
using ReadFunction = std::function<Result<size_t>(std::span<char> buf)>;

// Calls `read` until it gives 0 bytes and hashes all that it gave; `onRead`,
// when set, hears the size of each piece as it comes. A read's error comes
// back unchanged. The pieces go through one buffer of 256 KiB per thread,
// kept for the thread's life: big enough for few reads per file, and not
// allocated again for each of many small files. Any thread.
Result<StreamDigest> hashStream(const ReadFunction& read,
                                const std::function<void(size_t)>& onRead = {});

// The hash text of the rest of `file`.
Result<std::string> hashOpenFile(File& file);
// The hash text of the file at `path`.
Result<std::string> hashFile(const std::string& path);

}  // namespace zelvar::platform
