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
#include "internal/dist/dist.h"

namespace zelvar::publish {

// OUTDIR/releases holds one copy of every manifest that `build` signed,
// named by a sequence number: "000001.signed", "000002.signed", ... The
// number, not the file's time, orders them.
inline constexpr char kReleasesDir[] = "releases";

// Writes `signedBytes` into OUTDIR/releases under the number after the
// highest there, through a temporary file, and returns its path.
Result<std::string> keepRelease(const std::string& outDir, std::string_view signedBytes);

// The signed manifest of a release: `where` is a folder made by `build`
// (its manifest.signed), a signed manifest file, or an http:// or https://
// base URL (its manifest.signed, fetched as a launcher does, with a slash
// added when the URL lacks one). More than the launcher reads (8 MiB) is
// an error. Errors begin with `where`.
Result<std::string> readSignedManifest(const std::string& where);

// The manifest in `signedBytes`: checked with dist::verify when `key` is
// given, otherwise decoded without any look at the signature, which only
// reports may do. Errors begin with `where`.
Result<dist::Manifest> decodeRelease(const std::string& where, std::string_view signedBytes,
                                     const dist::PublicKey* key);

struct GcPlan {
  std::string current;            // version of OUTDIR/manifest.signed
  std::vector<std::string> kept;  // the releases kept, newest first: "000007.signed (1.4)"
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
// newest releases names. Signatures are not looked at. Refuses, removing
// nothing, when the current manifest cannot be read, when one of those
// releases is not a readable manifest, or when blobs/ or releases/ is there
// but not a folder (a symbolic link included).
// Symbolic links and names that are not blob names are left alone.
Result<GcPlan> planGc(const std::string& outDir, int keep);

// Removes the blobs of `plan`; returns one line per blob that could not be
// removed.
std::vector<std::string> carryOut(const std::string& outDir, const GcPlan& plan);

}  // namespace zelvar::publish
