// The records that describe a distribution, as the signed manifest carries
// them, and the bounds of the program's JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelvar::dist {

// A blob that a file entry names besides its own: its content's length,
// hash text and compressed length, as a file entry gives them.
struct BlobRef {
  int64_t size = 0;    // "size"
  std::string sha256;  // "sha256"
  int64_t gzSize = 0;  // "gz"

  bool operator==(const BlobRef&) const = default;
};

// One file of the distribution.
struct FileEntry {
  std::string path;    // "path": relative, "/"-separated; passed checkPath
  int64_t size = 0;    // "size": uncompressed length in bytes
  std::string sha256;  // "sha256": hash text of the uncompressed content
  int64_t gzSize = 0;  // "gz": length of the compressed blob
  // "index": the blob of the file's patch index (internal/delta/index.h),
  // with which a launcher that holds another copy of the file fetches only
  // the parts of this one that it lacks. Large files only; launchers older
  // than the key ignore it. verify keeps only one whose hash is hash text
  // and whose sizes are positive.
  std::optional<BlobRef> index = std::nullopt;
};

// The distribution. Made only by verify.
struct Manifest {
  std::string version;                // "version"
  std::string created;                // "created": free text, unused
  std::string exe;                    // "exe": the game executable
  std::vector<FileEntry> files;       // "files", in document order
  std::optional<FileEntry> launcher;  // "launcher": the launcher's own file
  // "release": numbers the manifests of one publisher's output folder, each
  // above the one before; absent in manifests older than the numbering.
  std::optional<int64_t> release;
  // "expires": when the manifest stops being current, in seconds since
  // 1970-01-01 UTC; absent when it never does.
  std::optional<int64_t> expires;
  // "keep": patterns of the player's own files (keep.h), which pruning
  // never removes; empty in manifests older than the key.
  std::vector<std::string> keep;
};

using PublicKey = std::array<uint8_t, 32>;
// The keys a launcher trusts: a manifest signed by any one of them verifies.
using PublicKeys = std::vector<PublicKey>;

// Objects and arrays nested deeper than this are refused in the program's
// JSON, so that no input can make a reader use memory or stack out of
// proportion to it.
inline constexpr int kMaxJsonNesting = 512;

}  // namespace zelvar::dist
