// The publisher's tool: makes the signing key, builds a distribution from a
// game directory (the blobs and the signed manifest that the launcher
// fetches), checks a built distribution the way the launcher would, tells
// what one release changes against another, and removes blobs that no
// recent release names. `build` hashes and compresses on threads of its
// own; everything else runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zelvar-publish/progress.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/result.h"
#include "internal/dist/manifest.h"

namespace zelvar::publish {

// Where the tool's messages go, one line at a time without the line feed.
using Print = std::function<void(std::string_view line)>;

// Where the tool writes: results to `out`, errors, warnings and usage to
// `err`, the progress display of `build` and `verify` to `progress`.
struct Streams {
  Print out;
  Print err;
  ProgressOutput progress;
  std::string version = "dev";  // what --version tells
};

// Runs the tool; `args` is the command line without the program name.
// Returns the exit code (words.h): kExitOk, kExitFaults when faults were
// found or what it was given was refused, kExitUsage for a bad command
// line, kExitFailed when anything else failed.
int publishMain(const std::vector<std::string>& args, const Streams& streams);

// The usage text of every command, or of `command` alone, with the exit
// codes and the key file's format.
std::string usage(std::string_view command = "");

// Writes a new private key to `keyFile`, which must not exist yet (owner-only
// permissions on POSIX), and returns the public key in base64, the form of
// the launcher's ZELVAR_PUBLIC_KEY build setting.
Result<std::string> keygen(const std::string& keyFile);

// Game files from this size up get an index blob unless told otherwise.
inline constexpr int64_t kIndexFromDefault = int64_t{4} << 20;

struct BuildOptions {
  std::string keyFile;
  std::string version;
  std::string exe;           // "/"-separated path inside gameDir
  std::string launcherFile;  // "" for none
  std::string gameDir;
  std::string outDir;
  std::string created;    // RFC 3339; "" takes the current time
  int jobs = 1;           // threads that hash and compress
  bool newKey = false;    // sign even when OUTDIR's manifest has another signer
  bool force = false;     // reuse a version published before with other content
  int expiresInDays = 0;  // the manifest expires this many days from now; 0: never
  // The manifest's "keep": patterns of the players' own files, which
  // launchers never prune (internal/dist/keep.h). Nothing is taken over
  // from OUTDIR's manifest.
  std::vector<std::string> keep;
  // Files of this size and more (none empty) get an index blob, with which
  // launchers that hold another copy of the file fetch only what changed.
  int64_t indexFrom = kIndexFromDefault;
  ProgressOutput progress;
};

struct BuildReport {
  int64_t files = 0;
  int64_t blobsWritten = 0;
  int64_t blobsKept = 0;  // already in OUTDIR/blobs
  int64_t bytesWritten = 0;
  int64_t bytesRead = 0;        // the game's files, and the launcher's
  int64_t bytesCompressed = 0;  // the contents of the new blobs
  int64_t filesIndexed = 0;     // files whose entry names an index blob
  int64_t filesUnindexed = 0;   // large enough, but no index fits in 1 % of the blob
  int64_t indexesWritten = 0;   // index blobs written
  int64_t indexesKept = 0;      // already in OUTDIR/blobs, proven
  int64_t indexBytesWritten = 0;
  double seconds = 0;
  std::string manifestPath;
  std::string releasePath;  // the copy in OUTDIR/releases
  int64_t release = 0;      // the manifest's release number
  std::optional<int64_t> expires;
  // One line for each --keep pattern that matches files the release lists
  // (or folders that hold them): launchers keep none of those from the
  // release, whatever the pattern says.
  std::vector<std::string> keepWarnings;
};

// Builds a distribution in options.outDir, its manifest numbered
// (nextRelease) and, with options.expiresInDays, expiring: OUTDIR/blobs/<sha256>.gz for each
// content not there yet (see blobs.h: the same bytes whatever options.jobs),
// then, for each game file of options.indexFrom bytes or more, the index
// blob of its blob (index_blobs.h), named in its manifest entry ("index"),
// then a copy of the signed manifest in OUTDIR/releases (releases.h), then
// OUTDIR/manifest.signed. Every check (guards.h: folders that hold one
// another or the key, a key other than the one that signed OUTDIR's
// manifest, a version published before with other content; paths the
// launcher would refuse or Windows cannot hold, files players could not
// install, an --exe that is not among the files, a manifest over the
// launcher's size limit) comes before anything is written; its refusal is
// a kFault. Each file is read through the folders
// the scan went through and must be the file the scan saw (game_tree.h).
// Each blob and manifest is written to a temporary file and renamed into
// place, the manifest last; nothing is written through a link in OUTDIR
// (blobs/ and releases/ must be folders). A blob already there is kept only
// once it is proven to decode to its content (provenBlobSize in blobs.h);
// otherwise it is written again.
Result<BuildReport> buildDistribution(const BuildOptions& options);

struct ResignOptions {
  std::string keyFile;
  std::string outDir;
  int expiresInDays = 0;  // from 1 to kMaxExpiryDays
};

struct ResignReport {
  std::string manifestPath;
  std::string releasePath;  // the copy in OUTDIR/releases
  std::optional<int64_t> oldRelease;
  int64_t release = 0;
  int64_t expires = 0;
};

// Signs OUTDIR/manifest.signed again: the same body with the release
// number after the highest that OUTDIR holds (highestRelease) and an
// expiry options.expiresInDays from now. Refuses, as a kFault and writing
// nothing, a manifest that the key does not verify or the launcher would
// refuse. Keeps a copy in OUTDIR/releases and replaces manifest.signed as
// build does (each through a temporary file renamed into place); no file
// or blob is touched.
Result<ResignReport> resignRelease(const ResignOptions& options);

// Checks the distribution in `where`, a folder made by build or an http://
// or https:// base URL, against the base64 `publicKey`: the manifest with
// the launcher's own verify (a kFault when it fails), then every blob it
// names: that it is there, with the size the manifest gives its blob, and
// unpacks to the size and hash of its content; an index blob also that it
// takes at most 1 % of its file's blob, parses, and describes the file's
// size and blob size (index_blobs.h). From a server, what it
// really sends: each blob asked for as a launcher asks, and no
// Content-Encoding on it. Returns one line per fault found; none means
// good; an expired manifest is a fault, for launchers refuse it. Checks on
// `jobs` threads; `progress` shows how far it got; `manifest`, when given,
// receives the manifest checked.
Result<std::vector<std::string>> verifyDistribution(std::string_view publicKey,
                                                    const std::string& where, int jobs = 1,
                                                    const ProgressOutput& progress = {},
                                                    dist::Manifest* manifest = nullptr);

// The public key in base64 of the private key in `keyFile`.
Result<std::string> publicKeyOf(const std::string& keyFile);

}  // namespace zelvar::publish
