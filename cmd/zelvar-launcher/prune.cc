#include "cmd/zelvar-launcher/prune.h"

#include <unordered_set>

#include "internal/base/text.h"
#include "internal/dist/keep.h"

namespace zelvar {
namespace {

// Each level holds its directory open while the ones below it are pruned.
constexpr int kMaxDepth = 256;

struct Pruner {
  std::unordered_set<std::string> wanted;  // the manifest's paths, lower-cased
  dist::KeepList kept;                     // the player's files
  bool removes = true;                     // false: only lists stale files
  std::vector<std::string> stale;

  // Prunes below `dir`, whose entries' relative paths begin with `prefix`.
  // With `files` false only empty directories go.
  void prune(const platform::Dir& dir, const std::string& prefix, bool files, int depth) {
    for (const platform::DirEntry& e : dir.list(platform::WalkInfo::kKindOnly)) {
      std::string rel = prefix + e.name;
      bool spared = !files || (depth == 0 && dist::isReserved(e.name));
      // The player's: neither removed nor, for a folder, entered. A file
      // the release lists is the release's all the same, for the pass
      // installs it whatever is kept.
      if (!spared && !kept.empty() && kept.keeps(toLower(rel))) continue;
      if (e.info.isDir) {
        if (depth + 1 >= kMaxDepth || (spared && !removes)) continue;
        {
          // Closed before the directory is removed: Windows keeps an open
          // directory in place.
          Result<platform::Dir> sub = dir.openDir(e.name);
          if (!sub) continue;
          prune(*sub, rel + "/", !spared, depth + 1);
        }
        if (removes) (void)dir.removeDir(e.name);
      } else if (!spared && !wanted.contains(toLower(rel))) {
        if (removes) (void)dir.remove(e.name);
        stale.push_back(std::move(rel));
      }
    }
  }
};

}  // namespace

namespace {

std::vector<std::string> walk(const platform::Dir& game, const dist::Manifest& manifest,
                              bool removes) {
  Pruner p;
  p.removes = removes;
  p.kept = dist::KeepList(manifest.keep);
  p.wanted.reserve(manifest.files.size());
  for (const dist::FileEntry& f : manifest.files) p.wanted.insert(toLower(f.path));
  p.prune(game, "", true, 0);
  return std::move(p.stale);
}

}  // namespace

std::vector<std::string> prune(const platform::Dir& game, const dist::Manifest& manifest) {
  return walk(game, manifest, /*removes=*/true);
}

std::vector<std::string> staleFiles(const platform::Dir& game, const dist::Manifest& manifest) {
  return walk(game, manifest, /*removes=*/false);
}

}  // namespace zelvar
