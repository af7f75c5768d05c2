/*
 * Spells a digest as lower-case hexadecimal text, two digits to a byte, so 0x0F gives "0f" with
 * its zero.
 */
#include "internal/platform/sha256.h"

namespace zelvar::platform {

std::string hexDigest(const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace zelvar::platform
