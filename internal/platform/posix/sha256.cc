/*
 * Keeps one OpenSSL digest context for the object's life: the constructor readies it for SHA-256,
 * each update adds bytes in call order, and finish closes the sum.
 */
#include "internal/platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace zelvar::platform {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Only allocation can fail here, and nothing sensible follows from it.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> digest{};
  // OpenSSL reports the digest's length here: 32 for SHA-256, exactly the array.
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len);
  return digest;
}

}  // namespace zelvar::platform
