/*
 * Makes, loads, saves and uses the Ed25519 key that signs manifests, with libsodium doing the
 * cryptography. A key comes from random bytes or from a one-line text file; both ways end in
 * fromSeed, which derives the key pair from a 32-byte seed. Only the seed is written to disk,
 * since the rest follows from it. Buffers that held secrets are wiped once done with. signedBy
 * stands apart: it needs just a public key and the text of a signed manifest.
 */
#include "cmd/zelvar-publish/signing_key.h"

#include <sodium.h>

#include <cstring>

#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, hence >= 0.
// The static runs it once, even with several threads calling, and a failure is remembered too.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A string whose bytes are wiped when it goes.
struct SecretText {
  std::string text;
  ~SecretText() { sodium_memzero(text.data(), text.size()); }
};

// The key file's few bytes. Links are followed, as the path is the
// publisher's choice; anything but a regular file (a pipe that would keep
// the read waiting, a device without end) is refused.
Result<std::string> readKeyFile(const std::string& path) {
  constexpr size_t kLimit = 4096;  // one line of some 70 bytes, and room around it
  Result<platform::FileInfo> info = platform::statPath(path);
  if (!info) return info.error();
  if (!info->isRegular) return errorf("%s is not a regular file", path);
  Result<platform::File> file = platform::openRead(path);
  if (!file) return file.error();
  // Asked again of the open file, as the path may have come to name something else since the first
  // look. That first look must precede the open, which can itself wait on a pipe.
  Result<platform::FileInfo> opened = file->stat();
  if (!opened) return opened.error();
  if (!opened->isRegular) return errorf("%s is not a regular file", path);
  return platform::readAll(*file, kLimit);
}

}  // namespace

// Reads sizeof seed_ bytes from `seed` without checking, so the caller must have made sure of the
// length.
bool SigningKey::fromSeed(const unsigned char* seed) {
  std::memcpy(seed_, seed, sizeof seed_);
  return crypto_sign_seed_keypair(publicKey_.data(), secret_, seed_) == 0;
}

Result<SigningKey> SigningKey::generate() {
  if (!sodiumReady()) return Error("libsodium could not be initialised");
  SigningKey key;
  unsigned char seed[sizeof seed_];
  randombytes_buf(seed, sizeof seed);
  const bool made = key.fromSeed(seed);
  sodium_memzero(seed, sizeof seed);
  if (!made) return Error("could not make a key pair");
  return key;
}

Result<SigningKey> SigningKey::load(const std::string& path) {
  if (!sodiumReady()) return Error("libsodium could not be initialised");
  Result<std::string> read = readKeyFile(path);
  if (!read) return errorf("reading the private key: %w", read.error());
  SecretText content{std::move(*read)};
  const Error notAKey = faultf(
      "%s is not a private key file of this tool (one line: %s <base64 of the 32-byte seed>)", path,
      kKeyFileTag);

  std::string_view line = trimSpace(content.text);
  // The size test comes before the index: a line holding just the tag has no character at that
  // position.
  if (!line.starts_with(kKeyFileTag) || line.size() <= kKeyFileTag.size() ||
      line[kKeyFileTag.size()] != ' ') {
    return notAKey;
  }
  Result<std::string> decoded = dist::decodeBase64(line.substr(kKeyFileTag.size() + 1));
  if (!decoded) return notAKey;
  SecretText seed{std::move(*decoded)};
  if (seed.text.size() != sizeof seed_) return notAKey;

  SigningKey key;
  if (!key.fromSeed(reinterpret_cast<const unsigned char*>(seed.text.data()))) return notAKey;
  platform::Sha256 digest;
  // Hashes the file as read, white space included, not the trimmed line, so the digest matches
  // exact copies of the file.
  digest.update(content.text.data(), content.text.size());
  key.fileSha256_ = platform::hexDigest(digest.finish());
  return key;
}

// Wipes the source, leaving the secret in one object; a key moved from can no longer sign.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : publicKey_(other.publicKey_), fileSha256_(std::move(other.fileSha256_)) {
  std::memcpy(seed_, other.seed_, sizeof seed_);
  std::memcpy(secret_, other.secret_, sizeof secret_);
  sodium_memzero(other.seed_, sizeof other.seed_);
  sodium_memzero(other.secret_, sizeof other.secret_);
}

SigningKey::~SigningKey() {
  sodium_memzero(seed_, sizeof seed_);
  sodium_memzero(secret_, sizeof secret_);
}

Status SigningKey::save(const std::string& path) const {
  // lstat, so that even a link leading nowhere counts as existing.
  if (platform::lstatPath(path)) {
    return faultf("%s already exists; a key file is never overwritten", path);
  }
  Result<platform::File> file = platform::createExclusive(path, 0600);
  if (!file) return errorf("creating the key file: %w", file.error());
  SecretText line{
      std::string(kKeyFileTag) + " " +
      dist::encodeBase64(std::string_view(reinterpret_cast<const char*>(seed_), sizeof seed_)) +
      "\n"};
  Status written = file->write(line.text);
  // A write error may show only at close, so its result counts too. On failure the partial file is
  // removed, or the next save would be refused because of it.
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    (void)platform::removeFile(path);
    return errorf("writing the key file: %w", written.error());
  }
  return {};
}

// Returns the 64 raw signature bytes, not base64.
std::string SigningKey::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_);
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

std::string SigningKey::publicKeyBase64() const {
  return dist::encodeBase64(
      std::string_view(reinterpret_cast<const char*>(publicKey_.data()), publicKey_.size()));
}

bool signedBy(std::string_view signedManifest, const dist::PublicKey& key) {
  if (!sodiumReady()) return false;
  const size_t lineFeed = signedManifest.find('\n');
  if (lineFeed == std::string_view::npos) return false;
  Result<std::string> signature = dist::decodeBase64(trimSpace(signedManifest.substr(0, lineFeed)));
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  // The signature covers each byte after the first line feed, so the body is passed on untrimmed.
  const std::string_view body = signedManifest.substr(lineFeed + 1);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                     reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), key.data()) == 0;
}

}  // namespace zelvar::publish
