// The signed manifest: the records that describe a distribution, the checks
// that turn downloaded bytes into a Manifest the rest of the program may
// trust, and the rules for paths inside it. Depends on nothing else of the
// program but internal/base. Every function is stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::dist {

// One file of the distribution.
struct File {
  std::string Path;    // "path": relative, "/"-separated; passed CheckPath
  int64_t Size = 0;    // "size": uncompressed length in bytes
  std::string SHA256;  // "sha256": hash text of the uncompressed content
  int64_t GzSize = 0;  // "gz": length of the compressed blob
};

// The distribution. Made only by Verify.
struct Manifest {
  std::string Version;                // "version"
  std::string Created;                // "created": free text, unused
  std::string Exe;                    // "exe": the game executable
  std::vector<File> Files;            // "files", in document order
  std::optional<File> Launcher;       // "launcher": the launcher's own file
};

using PublicKey = std::array<uint8_t, 32>;

// Checks the signature line against the body with Ed25519 and decodes the
// body into a Manifest whose paths and hashes are all checked.
Result<Manifest> Verify(std::string_view signedManifest, const PublicKey& key);

// Whether a relative path from the manifest may be used at all.
Status CheckPath(std::string_view path);

// Decodes the base64 public key of the build settings.
Result<PublicKey> ParsePublicKey(std::string_view text);

// True for exactly 64 characters of "0123456789abcdef".
bool IsHash(std::string_view text);

}  // namespace zelvar::dist
