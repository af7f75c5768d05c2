// Releases as the publisher keeps and compares them: the copies of signed
// manifests that `build` keeps in OUTDIR/releases, the reading of a release
// from a folder, a file or a server, and `gc`, which removes the blobs that
// no recent release names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"

namespace zelvar::publish {

class SigningKey;

// OUTDIR/releases (kReleasesDir) holds one copy of every manifest that
// `build` signed, named by a sequence number: "000001.signed",
// "000002.signed", ... The number, not the file's time, orders them.

// Writes `signedBytes` into OUTDIR/releases under the number after the
// highest there, through a temporary file, and returns its path.
Result<std::string> keepRelease(const std::string& outDir, std::string_view signedBytes);

// The highest release number ("release") in the bodies of
// OUTDIR/manifest.signed and of the copies in OUTDIR/releases, whoever
// signed them; 0 when none has one. What cannot be read or decoded is
// passed over.
int64_t highestRelease(const std::string& outDir);

// The number the next manifest signed into `outDir` takes: one above
// highestRelease. An error when none is left.
Result<int64_t> nextRelease(const std::string& outDir);

// The signed manifest of `body` (a manifest body, its last line fed),
// checked with the launcher's own verify; a kFault when it would be longer
// than the launcher reads.
Result<std::string> signRelease(const SigningKey& key, const std::string& body);

// The time, in seconds since 1970 UTC, `days` whole days from now.
int64_t expiryIn(int days);

// The most days --expires-in takes.
inline constexpr int kMaxExpiryDays = 36500;

// The signed manifest of a release: `where` is a folder made by `build`
// (its manifest.signed), a signed manifest file, or an http:// or https://
// base URL (its manifest.signed, fetched as a launcher does, with a slash
// added when the URL lacks one). More than the launcher reads (8 MiB) is
// an error. Errors begin with `where`.
Result<std::string> readSignedManifest(const std::string& where);

// The manifest in `signedBytes` as dist::verify finds it with `key`; when
// the launcher refuses it, why, in English, as a kFault.
Result<dist::Manifest> checkRelease(std::string_view signedBytes, const dist::PublicKey& key);

// The manifest in `signedBytes`: checked with checkRelease when `key` is
// given, otherwise decoded without any look at the signature, which only
// reports may do. Errors begin with `where`; a manifest refused is a
// kFault.
Result<dist::Manifest> decodeRelease(const std::string& where, std::string_view signedBytes,
                                     const dist::PublicKey* key);

// A release that OUTDIR holds, by the name of its file there.
struct HeldRelease {
  std::string name;  // "manifest.signed" or "releases/000007.signed"
  dist::Manifest manifest;
};

// OUTDIR/manifest.signed and the release copies in OUTDIR/releases whose
// version is exactly `version`, decoded without a look at their
// signatures. What cannot be read or decoded is passed over. Reads little
// more of the others than the start of their text.
std::vector<HeldRelease> releasesOfVersion(const std::string& outDir, std::string_view version);

struct GcPlan {
  // A release gc weighs, and what of it OUTDIR/blobs holds.
  struct Release {
    std::string name;  // "manifest.signed", "000007.signed"
    std::string version;
    int64_t blobs = 0;    // the distinct blobs it names, index blobs among them
    int64_t missing = 0;  // of those, not in blobs/ as regular files
  };
  Release current;
  std::vector<Release> kept;  // the newest releases, newest first
  struct Blob {
    std::string name;  // "<hash>.gz"
    int64_t size = 0;
  };
  std::vector<Blob> remove;  // in name order
  int64_t keptBlobs = 0;
  std::vector<std::string> leftAlone;  // entries of blobs/ that this tool does not make, and why
};

// What `gc` removes from `outDir`: every regular file "<hash text>.gz" in
// OUTDIR/blobs that neither OUTDIR/manifest.signed nor any of the `keep`
// newest releases names, as the blob of a file or of a file's index.
// Signatures are not looked at. Refuses, removing nothing, when the current
// manifest cannot be read, when one of those releases is not a readable
// manifest, or when blobs/ or releases/ is there but not a folder (a
// symbolic link included). Symbolic links and names that are not blob
// names are left alone. Counts for each release weighed the blobs it names
// that blobs/ lacks: those of a release an earlier gc left out, or never
// written there.
Result<GcPlan> planGc(const std::string& outDir, int keep);

// Removes the blobs of `plan`; returns one line per blob that could not be
// removed.
std::vector<std::string> carryOut(const std::string& outDir, const GcPlan& plan);

}  // namespace zelvar::publish
