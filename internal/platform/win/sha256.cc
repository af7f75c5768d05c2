#include "internal/platform/sha256.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace zelvar::platform {
namespace {

// Opened once for the whole process; CNG allows its use from any thread.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    // Without SHA-256 from the OS nothing sensible can follow.
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) std::abort();
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Only a lack of memory makes this fail.
  if (BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    std::abort();
  }
}

Sha256::~Sha256() { BCryptDestroyHash(impl_->hash); }

void Sha256::update(const void* data, size_t size) {
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));  // CNG does not write to it
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    BCryptHashData(impl_->hash, p, chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> digest{};
  BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

}  // namespace zelvar::platform
