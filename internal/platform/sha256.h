// SHA-256 over a stream: OpenSSL's libcrypto on POSIX, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace zelvar::platform
