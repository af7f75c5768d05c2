// What `build` checks before it writes anything, against mistakes that
// would otherwise ship: folders that would publish what must stay private,
// a key other than the one the players' launchers trust, a version text
// given to other content. Each refusal is a kFault that says how to go on.
#pragma once

#include <string>
#include <vector>

#include "cmd/zelvar-publish/game_tree.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "internal/base/result.h"
#include "internal/dist/dist.h"

namespace zelvar::publish {

// Refuses an output folder `outDir` that is the game directory, lies in it
// or holds it, or that holds the key file `keyFile`, and a key file that
// lies in the game directory. Judged by which folders they are (their ids
// up to the root), not by how they are spelt: links, "..", other letter
// case and short names lead to the same folders. An output folder not made
// yet lies where the nearest of its parents that is there lies, and holds
// nothing.
Status checkFolders(const std::string& outDir, const std::string& gameDir,
                    const std::string& keyFile);

// Refuses, once `files` are hashed, one that holds the very bytes of the
// key file of `key` (`keyFile`): a copy, or another name of the same file,
// anywhere in the game directory would publish the key to every player.
Status checkKeyNotAmong(const std::vector<const SourceFile*>& files, const SigningKey& key,
                        const std::string& keyFile);

// Refuses to sign into `outDir` with `key` (from `keyFile`) when
// OUTDIR/manifest.signed is there and its signature is not that key's
// (anything there but such a manifest included), unless `newKey`: the
// players' launchers trust the key that signed it, and would refuse every
// release signed with another. A manifest that cannot be read is an error.
Status checkSigner(const std::string& outDir, const dist::PublicKey& key,
                   const std::string& keyFile, bool newKey);

// Whether two releases hold the same: the same exe, the same files (path,
// size, hash) in the same order, the same launcher or none. Versions, times
// and blob sizes are not compared.
bool sameContent(const dist::Manifest& a, const dist::Manifest& b);

// Refuses `next` when one of `sameVersion` (releasesOfVersion of its
// version) holds other content: players who have that version could not
// tell the two apart, nor could the publisher.
Status checkVersion(const std::vector<HeldRelease>& sameVersion, const dist::Manifest& next);

}  // namespace zelvar::publish
