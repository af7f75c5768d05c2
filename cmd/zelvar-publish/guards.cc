/*
 * Checks that refuse a publish before it can leak files or strand players, each returning an empty
 * Status when there is nothing to object to. Folder checks compare file ids along the chain of
 * parents rather than path text, so two spellings of one folder still match. The remaining checks
 * compare hashes, signatures and manifest entries that the caller supplies or that lie in the
 * output folder.
 */
#include "cmd/zelvar-publish/guards.h"

#include <algorithm>
#include <optional>

#include "cmd/zelvar-publish/signing_key.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/dist/disk_names.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"

namespace zelvar::publish {
namespace {

using Ids = std::vector<platform::FileId>;

bool holds(const Ids& ids, const platform::FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The ids of the folder at `path` and of those it lies in, up to the root.
Result<Ids> idsOf(const std::string& path) {
  Result<platform::Dir> dir = platform::Dir::open(path);
  if (!dir) return dir.error();
  return dir->idsUpToRoot();
}

// The ids up to the root of the folder `path`, or, when it is not there
// yet, of the nearest of its parents that is; `there` tells which.
Result<Ids> idsOfNearest(const std::string& path, bool& there) {
  // Climbs one parent at a time, but only while the error is kNotFound; any other failure is
  // returned as it is. The loop also ends where dirName gives back the same path, so a missing
  // root cannot make it spin.
  std::string at = path;
  Result<Ids> ids = idsOf(at);
  there = static_cast<bool>(ids);
  while (!ids && ids.error().is(ErrorKind::kNotFound)) {
    std::string parent = platform::dirName(at);
    if (parent == at) break;
    at = std::move(parent);
    ids = idsOf(at);
  }
  return ids;
}

// Only path, size and hash count: entries that differ in anything else are still the same file.
bool sameFile(const dist::FileEntry& a, const dist::FileEntry& b) {
  return a.path == b.path && a.size == b.size && a.sha256 == b.sha256;
}

}  // namespace

Status checkFolders(const std::string& outDir, const std::string& gameDir,
                    const std::string& keyFile) {
  Result<Ids> game = idsOf(gameDir);
  if (!game) return errorf("game directory: %w", game.error());
  bool outThere = false;
  Result<Ids> out = idsOfNearest(outDir, outThere);
  if (!out) return errorf("output folder: %w", out.error());
  Result<Ids> key = idsOf(platform::dirName(keyFile));
  if (!key) return errorf("the folder of the key file: %w", key.error());

  // The first id is the folder itself, the rest its parents. With the game in /g and the output in
  // /g/out, the output's chain is /g/out, /g, / and contains /g. If /g/out does not exist yet, the
  // chain starts at /g and still matches.
  if (holds(*out, game->front())) {
    return faultf(
        "the output folder %s is the game directory or inside it: its blobs and manifest would "
        "be published with the game",
        outDir);
  }
  // Needs outThere: for a missing /w/out the first id is that of /w, and a game in /w/game would
  // be refused although it lies beside the output folder.
  if (outThere && holds(*game, out->front())) {
    return faultf(
        "the output folder %s holds the game directory %s: what is uploaded would carry the "
        "game's own files beside the distribution; choose an output folder outside it",
        outDir, gameDir);
  }
  if (outThere && holds(*key, out->front())) {
    return faultf(
        "the output folder %s holds the private key %s: whoever downloads the distribution "
        "could sign releases that every launcher installs; keep the key outside it",
        outDir, keyFile);
  }
  if (holds(*key, game->front())) {
    return faultf(
        "the private key %s lies in the game directory %s: it would be published to every "
        "player; keep the key outside it",
        keyFile, gameDir);
  }
  return {};
}

Status checkKeyNotAmong(const std::vector<const SourceFile*>& files, const SigningKey& key,
                        const std::string& keyFile) {
  // Without this return, an empty key hash would equal the "" of any file not yet hashed. For the
  // same reason the files must be hashed before this call, or no copy of the key is found.
  if (key.fileSha256().empty()) return {};
  for (const SourceFile* f : files) {
    if (f->sha256 != key.fileSha256()) continue;
    return faultf(
        "%s holds the private key %s, byte for byte: it would be published to every player; "
        "remove it from the game directory",
        f->osPath(), keyFile);
  }
  return {};
}

Status checkSigner(const std::string& outDir, const dist::PublicKey& key,
                   const std::string& keyFile, bool newKey) {
  if (newKey) return {};
  const std::string path = platform::joinPath(outDir, kManifestFile);
  // lstat does not follow a link, so a link at the manifest's path is not regular and ends in the
  // refusal below, as does a manifest over kManifestLimit, which is never read.
  Result<platform::FileInfo> info = platform::lstatPath(path);
  if (!info) {
    if (info.error().is(ErrorKind::kNotFound)) return {};
    return errorf("%s: %w", path, info.error());
  }
  bool signedWithKey = false;
  if (info->isRegular && info->size <= static_cast<int64_t>(dist::kManifestLimit)) {
    Result<std::string> bytes = platform::readFile(path);
    if (!bytes) return errorf("reading %s: %w", path, bytes.error());
    signedWithKey = signedBy(*bytes, key);
  }
  if (signedWithKey) return {};
  return faultf(
      "%s is not signed with the key in %s: the launchers that players have trust the key "
      "that signed it, and would refuse every release signed with another. Sign with that "
      "key; or, once the players' launchers trust this one (built with the public key that "
      "`zelvar-publish public-key %s` prints), give --new-key",
      path, keyFile, keyFile);
}

bool sameContent(const dist::Manifest& a, const dist::Manifest& b) {
  // Files are compared position by position, so both lists must be in the same order. The equal
  // counts checked here also keep std::equal from running past the end of b.files.
  if (a.exe != b.exe || a.files.size() != b.files.size()) return false;
  if (a.launcher.has_value() != b.launcher.has_value()) return false;
  if (a.launcher && !sameFile(*a.launcher, *b.launcher)) return false;
  return std::equal(a.files.begin(), a.files.end(), b.files.begin(), sameFile);
}

Status checkVersion(const std::vector<HeldRelease>& sameVersion, const dist::Manifest& next) {
  // Does not compare version strings itself: the caller passes only releases that carry
  // next.version. An empty list passes, and the first release with other content is the one named.
  for (const HeldRelease& r : sameVersion) {
    if (sameContent(r.manifest, next)) continue;
    return faultf(
        "--version %q was published before with other content (%s, created %q): players who "
        "have it could not tell the two apart. Give another version, or --force to publish "
        "this content under it all the same",
        next.version, r.name, r.manifest.created);
  }
  return {};
}

}  // namespace zelvar::publish
