// The parts of SHA-256 that need nothing of the OS beyond sha256.h and fs.h.
#include <memory>

#include "internal/platform/sha256.h"

namespace zelvar::platform {

std::string hexDigest(const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    // 0xA7 gives 'a' from its high half, then '7' from its low half.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

Result<StreamDigest> hashStream(const ReadFunction& read,
                                const std::function<void(size_t)>& onRead) {
  constexpr size_t kBufferSize = 256 * 1024;
  // Calls on one thread share this buffer, so a `read` that called hashStream itself could find
  // its bytes overwritten.
  thread_local std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  Sha256 sha;
  StreamDigest out;
  for (;;) {
    Result<size_t> n = read({buffer.get(), kBufferSize});
    if (!n) return n.error();
    // A stream that is empty from the start still gets a digest, that of no bytes, with size 0.
    if (*n == 0) break;
    sha.update(buffer.get(), *n);
    out.size += static_cast<int64_t>(*n);
    if (onRead) onRead(*n);
  }
  out.sha256 = hexDigest(sha.finish());
  return out;
}

Result<std::string> hashOpenFile(File& file) {
  // The lambda may hold `file` by reference because hashStream uses it only during this call.
  Result<StreamDigest> d = hashStream([&file](std::span<char> buf) { return file.read(buf); });
  if (!d) return d.error();
  return std::move(d->sha256);
}

Result<std::string> hashFile(const std::string& path) {
  Result<File> file = openRead(path);
  if (!file) return file.error();
  return hashOpenFile(*file);
}

}  // namespace zelvar::platform
