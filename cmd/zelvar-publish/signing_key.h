// The publisher's Ed25519 private key and the file that holds it.
//
// Key file format: one line of text,
//   zelvar-ed25519-seed-v1 <base64 of the 32-byte Ed25519 seed>
// followed by a line feed. The seed is the private key of RFC 8032; the
// public key follows from it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/dist/dist.h"

namespace zelvar::publish {

inline constexpr std::string_view kKeyFileTag = "zelvar-ed25519-seed-v1";

// A private key in memory, wiped when destroyed. Its secret never leaves the
// object except into the key file; errors never quote it. Move-only.
class SigningKey {
 public:
  // A new random key.
  static Result<SigningKey> generate();
  // The key in `path`, a regular file of at most 4 KiB (links followed);
  // the error names the file, never its content. A file that is not a key
  // file of this tool is a kFault.
  static Result<SigningKey> load(const std::string& path);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&&) = delete;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // Writes the key file: a new file (owner-only on POSIX), never over an
  // existing one (a kFault); a file left half-written is removed.
  Status save(const std::string& path) const;

  // The 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;
  const dist::PublicKey& publicKey() const { return publicKey_; }
  std::string publicKeyBase64() const;
  // The hash text of the key file's bytes as load() read them, so that a
  // copy of the file can be told wherever it lies; "" for a generated key.
  const std::string& fileSha256() const { return fileSha256_; }

 private:
  SigningKey() = default;
  bool fromSeed(const unsigned char* seed);

  unsigned char seed_[32] = {};
  unsigned char secret_[64] = {};
  dist::PublicKey publicKey_{};
  std::string fileSha256_;
};

// Whether the signature line of `signedManifest` (its first line, white
// space around it ignored) is the base64 of an Ed25519 signature by `key`
// of the rest, after the line feed: the launcher's check of the signature
// alone, the body unread.
bool signedBy(std::string_view signedManifest, const dist::PublicKey& key);

}  // namespace zelvar::publish
