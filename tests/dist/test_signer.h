// Signs manifest bodies for the tests with libsodium under a fixed seed.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dist/base64.h"
#include "internal/dist/dist.h"

namespace zelvar::test {

class TestSigner {
 public:
  explicit TestSigner(uint8_t seedByte = 7) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (unsigned char& b : seed) b = seedByte;
    crypto_sign_seed_keypair(publicKey_.data(), secretKey_, seed);
  }

  const dist::PublicKey& publicKey() const { return publicKey_; }
  std::string publicKeyBase64() const {
    return dist::encodeBase64(
        std::string_view(reinterpret_cast<const char*>(publicKey_.data()), publicKey_.size()));
  }

  // The base64 signature of `message`, as the signature line holds it.
  std::string signatureLine(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secretKey_);
    return dist::encodeBase64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  }

  // A signed manifest: the signature line, a line feed, the body.
  std::string sign(std::string_view body) const {
    return signatureLine(body) + "\n" + std::string(body);
  }

 private:
  dist::PublicKey publicKey_{};
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
};

}  // namespace zelvar::test
