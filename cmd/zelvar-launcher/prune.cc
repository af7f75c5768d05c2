#include "cmd/zelvar-launcher/prune.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace zelvar {

std::vector<std::string> extraFiles(const std::string& gameDir, const dist::Manifest& manifest) {
  std::unordered_set<std::string> wanted;
  wanted.reserve(manifest.Files.size());
  for (const dist::File& f : manifest.Files) wanted.insert(toLower(f.Path));

  std::vector<std::string> stale;
  platform::walk(
      gameDir,
      [&](const platform::WalkEntry& e) {
        if (e.rel == ".") return platform::WalkAction::kContinue;
        std::string rel = platform::toSlash(e.rel);
        if (rel.starts_with(kReservedPrefix)) {
          return e.info.isDir ? platform::WalkAction::kSkipDir : platform::WalkAction::kContinue;
        }
        if (!e.info.isDir && !wanted.contains(toLower(rel))) stale.push_back(std::move(rel));
        return platform::WalkAction::kContinue;
      },
      platform::WalkInfo::kKindOnly);
  return stale;
}

void removeEmptyDirs(const std::string& gameDir) {
  std::vector<std::string> dirs;
  platform::walk(
      gameDir,
      [&](const platform::WalkEntry& e) {
        if (e.info.isDir && e.path != gameDir) dirs.push_back(e.path);
        return platform::WalkAction::kContinue;
      },
      platform::WalkInfo::kKindOnly);
  // A directory's path is a prefix of the paths below it, so descending
  // byte order puts every directory after the ones inside it.
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  for (const std::string& d : dirs) (void)platform::removeEmptyDir(d);
}

}  // namespace zelvar
