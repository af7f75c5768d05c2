// verify over arbitrary bytes: once as they come (against a fixed key), and
// once as the body of a manifest correctly signed with that key, so that the
// JSON reader and the path and hash checks see every input too. Whatever the
// bytes, the result is a checked manifest or one of the module's errors; the
// "keep" patterns of one are matched against its paths.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "internal/dist/dist.h"
#include "internal/dist/keep.h"

namespace {

using zelvar::Result;
using zelvar::dist::Manifest;

struct Signer {
  zelvar::dist::PublicKey publicKey;
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

  Signer() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(publicKey.data(), secretKey, seed);
  }

  std::string sign(std::string_view body) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()),
                         body.size(), secretKey);
    return zelvar::dist::encodeBase64(
               std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)) +
           "\n" + std::string(body);
  }
};

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool errorOfTheChecks(const std::string& message) {
  for (std::string_view prefix :
       {"манифест: ", "недопустимый путь в манифесте: \"", "служебный путь в манифесте: \"",
        "плохой хеш у ", "недопустимый шаблон keep в манифесте: \""}) {
    if (message.starts_with(prefix)) return true;
  }
  return message == "плохой хеш лаунчера";
}

// A manifest that verify returns must hold what its checks promise.
void requireChecked(const Manifest& m) {
  require(static_cast<bool>(zelvar::dist::checkPath(m.exe)));
  for (const auto& f : m.files) {
    require(static_cast<bool>(zelvar::dist::checkPath(f.path)));
    require(zelvar::dist::isHash(f.sha256));
  }
  require(!m.launcher || zelvar::dist::isHash(m.launcher->sha256));
  require(m.keep.size() <= zelvar::dist::kMaxKeepPatterns);
  for (const std::string& p : m.keep) require(static_cast<bool>(zelvar::dist::checkKeepPattern(p)));
  const zelvar::dist::KeepList kept(m.keep);
  for (const auto& f : m.files) (void)kept.keeps(zelvar::toLower(f.path));
  (void)kept.keeps(zelvar::toLower(m.exe));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Result<Manifest> raw = zelvar::dist::verify(input, signer.publicKey);
  if (raw) requireChecked(*raw);

  Result<Manifest> signedBody = zelvar::dist::verify(signer.sign(input), signer.publicKey);
  if (signedBody) {
    requireChecked(*signedBody);
  } else {
    require(errorOfTheChecks(signedBody.error().message()));
  }
  return 0;
}
