#include "cmd/zelvar-launcher/self_update.h"

#include <atomic>

#include "cmd/zelvar-launcher/blob_fetch.h"
#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/run_log.h"
#include "cmd/zelvar-launcher/state.h"
#include "internal/base/format.h"
#include "internal/dist/disk_names.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace zelvar {
namespace {

// Whether the launcher at `path` differs from `entry`: by its size, which
// settles it without a byte read, or else by its hash. False when it cannot
// be examined or read.
bool differsFrom(const std::string& path, const dist::FileEntry& entry) {
  Result<platform::FileInfo> info = platform::statPath(path);
  if (!info) return false;
  if (info->size != entry.size) return true;
  Result<platform::File> file = platform::openRead(path);
  if (!file) return false;
  // Read no further than the entry's size, should the file have grown since.
  Result<std::string> own = hashOfSize(*file, entry.size);
  return own && *own != entry.sha256;
}

}  // namespace

Status selfUpdate(const std::string& launcherPath, const Options& opts,
                  const dist::FileEntry& launcher) {
  say("Обновляю лаунчер…\n");
  const std::string newPath = launcherPath + kNewLauncherSuffix;
  const std::string oldPath = launcherPath + kOldLauncherSuffix;

  Status ready;
  {
    std::atomic<int64_t> received{0};  // nothing reads it: no progress line here
    Result<platform::Dir> here = platform::Dir::open(platform::dirName(launcherPath));
    if (!here) return here.error();
    Status fetched =
        fetchBlob(opts.updateURL, launcher, received, *here, platform::baseName(newPath)).status;
    if (!fetched) return fetched;
    // Before the swap: a launcher that cannot run must never take the place
    // of one that can, nor one whose content a power cut could still lose.
    // Made executable where it was fetched, never through a link standing
    // at its name meanwhile.
    ready = here->makeExecutable(platform::baseName(newPath));
  }
  if (ready) ready = platform::syncFile(newPath);
  if (Status s = ready; !s) {
    (void)platform::removeFile(newPath);
    return s;
  }

  (void)platform::removeFile(oldPath);
  // Where the system allows it, the old launcher keeps its path until the
  // new one takes it in one rename: a launcher killed in between still
  // leaves one there that starts. Windows must rename the running one away
  // first.
  Result<bool> stillThere = platform::setAside(launcherPath, oldPath);
  if (!stillThere) {
    (void)platform::removeFile(newPath);
    return stillThere.error();
  }
  if (Status s = platform::renameReplace(newPath, launcherPath); !s) {
    if (*stillThere) {
      (void)platform::removeFile(oldPath);
    } else {
      (void)platform::renameReplace(oldPath, launcherPath);
    }
    return s;
  }

  std::vector<std::string> args = platform::commandLine();
  if (args.empty()) args.emplace_back();
  args[0] = launcherPath;
  // This run's lines go to the log before the new launcher's.
  logFlush();
  Status ran = platform::runChild(args, std::string(kLauncherUpdatedVar) + "=1");
  if (ran) platform::exitProcess(0);
  if (std::optional<int> code = ran.error().exitCode()) platform::exitProcess(*code);
  return ran;
}

bool checkLauncher(const std::string& launcherPath, const Options& opts,
                   const dist::Manifest& manifest) {
  if (!manifest.launcher) return false;
  std::optional<std::string> restarted = platform::getEnv(kLauncherUpdatedVar);
  if (restarted && !restarted->empty()) return false;
  if (!differsFrom(launcherPath, *manifest.launcher)) return false;
  Status replaced = selfUpdate(launcherPath, opts, *manifest.launcher);
  if (!replaced) {
    say("Обновить лаунчер не удалось (%v), продолжаю старым.\n", replaced.error());
  }
  return true;
}

}  // namespace zelvar
