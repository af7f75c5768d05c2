#include "cmd/zelvar-launcher/update.h"

#include <chrono>
#include <future>
#include <limits>
#include <span>
#include <unordered_set>
#include <vector>

#include "cmd/zelvar-launcher/build_settings.h"
#include "cmd/zelvar-launcher/causes.h"
#include "cmd/zelvar-launcher/download.h"
#include "cmd/zelvar-launcher/install.h"
#include "cmd/zelvar-launcher/manifest_fetch.h"
#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/prune.h"
#include "cmd/zelvar-launcher/self_update.h"
#include "cmd/zelvar-launcher/space.h"
#include "cmd/zelvar-launcher/state.h"
#include "internal/base/format.h"
#include "internal/dist/dist.h"
#include "internal/platform/fs.h"

namespace zelvar {
namespace {

// Keeps cache entries only under paths the manifest lists, byte for byte.
// Stale files that were removed lose theirs here too.
void dropUnlisted(const dist::Manifest& m, State& st) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(m.files.size());
  for (const dist::FileEntry& f : m.files) listed.insert(f.path);
  std::erase_if(st.files, [&](const auto& entry) { return !listed.contains(entry.first); });
}

// What installing `fetchList` writes to the disk: each file whole.
int64_t bytesWritten(const std::vector<dist::FileEntry>& fetchList) {
  int64_t sum = 0;
  for (const dist::FileEntry& f : fetchList) {
    sum = f.size > std::numeric_limits<int64_t>::max() - sum ? std::numeric_limits<int64_t>::max()
                                                             : sum + f.size;
  }
  return sum;
}

int64_t secondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An unchanged game executable that lost its execute permission (copied
// from a disk that keeps none) must be able to run all the same; one that
// has other names gets a copy of its own. A downloaded one was made
// executable before it took its place. Windows needs nothing.
void makeGameExecutable(const platform::Dir& game, const std::string& exe) {
  platform::DirChain chain(game);
  if (Result<platform::DirChain::Place> at = chain.place(exe)) {
    (void)at->dir->makeExecutable(at->name);
  }
}

// The state as the pass leaves it, encoded: the manifest's version,
// executable and release number, and cache entries for its files alone.
Result<std::string> finalState(const dist::Manifest& m, State& st) {
  dropUnlisted(m, st);
  st.version = m.version;
  st.exe = m.exe;
  // From now on a manifest numbered below this one is an old one.
  if (m.release && (!st.release || *m.release > *st.release)) st.release = m.release;
  return encodeState(st);
}

// Downloads the contents of `fetchList` into the temp area and installs
// them whole (install.h): on any failure before the pass is committed, the
// game directory is put back as it was. The files the release no longer
// holds are noted in the journal, so that a pass cut after its commit
// still removes them; they are listed while the download runs, and once
// the pass is committed looked for again and each removed the moment it is
// seen, into `stale`.
Status installWhole(const platform::Dir& game, const std::string& baseURL, const dist::Manifest& m,
                    const std::vector<dist::FileEntry>& fetchList, State& st,
                    std::vector<std::string>& stale) {
  // Closed on return, before the pass removes the temp area.
  Result<platform::Dir> temp = game.makeDir(kTempArea, 0755);
  if (!temp) return temp.error();
  std::future<std::vector<std::string>> listed =
      std::async(std::launch::async, [&game, &m] { return staleFiles(game, m); });
  Status downloaded = download(baseURL, game, *temp, fetchList);
  stale = listed.get();
  if (!downloaded) return downloaded;
  Result<Install> install = Install::begin(game, *temp, fetchList, m.exe, stale);
  if (!install) return install.error();
  Status s = install->apply(st);
  if (s) {
    makeGameExecutable(game, m.exe);
    Result<std::string> encoded = finalState(m, st);
    s = encoded ? install->commit(*encoded) : Status(encoded.error());
  }
  if (!s) {
    // A rollback that fails leaves the journal: the launcher run tries
    // again before it starts anything.
    if (!install->committed()) (void)install->rollBack();
    return s;
  }
  stale = prune(game, m);
  install->finish();
  return {};
}

// After a pass that ended on a full disk, once it has put the old release
// back: what it downloaded goes, partial or whole, so that the disk has
// the room it had before the pass and the installed game does not start on
// a full one. The journal of a pass that could not be undone stays, for the
// next start.
void freeTempArea(const platform::Dir& game) {
  {
    // Closed before the folder is removed: Windows keeps an open one.
    Result<platform::Dir> temp = game.openDir(kTempArea);
    if (!temp) return;
    for (const platform::DirEntry& e : temp->list(platform::WalkInfo::kKindOnly)) {
      if (e.name != kJournalDir) (void)temp->removeTree(e.name);
    }
  }
  (void)game.removeDir(kTempArea);
}

// The pass when every file is as the manifest wants it: stale files are
// looked for, and each removed the moment it is seen, into `stale`; the
// state is saved when it changed.
Status settleUnchanged(const platform::Dir& game, const dist::Manifest& m, State& st,
                       std::vector<std::string>& stale) {
  makeGameExecutable(game, m.exe);
  // Dropping entries and encoding the state touch nothing on disk, so they
  // run while stale files are looked for; the file is written after.
  std::future<std::vector<std::string>> pruned = std::async(std::launch::async, [&game, &m] {
    std::vector<std::string> found = prune(game, m);
    (void)game.removeTree(kTempArea);
    return found;
  });
  Result<std::string> encoded = finalState(m, st);
  stale = pruned.get();
  if (!encoded) return encoded.error();
  // Unchanged, as on most starts: writing it again, and waiting for the
  // disk, would change nothing.
  if (stateFileHolds(game, *encoded)) return {};
  return writeStateFile(game, *encoded);
}

// The pass when files must be fetched: refused while the game runs or when
// the disk lacks the room; otherwise downloaded and installed whole
// (installWhole), the temp area removed after. Its error is in the
// player's words.
Status fetchAndInstall(const platform::Dir& game, const std::string& baseURL,
                       const dist::Manifest& m, const FetchPlan& plan, State& st,
                       std::vector<std::string>& stale) {
  if (gameInUse(game, m.exe)) return Error(kGameRunning, ErrorKind::kGameRunning);
  // Before the first byte: a pass that cannot fit would fill the disk.
  if (Status s = checkSpace(game, m, plan.files); !s) return s;
  if (Status s = installWhole(game, baseURL, m, plan.files, st, stale); !s) {
    // The disk filled all the same: another program wrote meanwhile, or
    // the system keeps room of its own.
    if (s.error().is(ErrorKind::kDiskFull)) freeTempArea(game);
    return inPlayersWords(s.error(), bytesWritten(plan.files));
  }
  (void)game.removeTree(kTempArea);
  // The installed state came from the journal's folder: whatever a cut
  // earlier write left at the state's other name goes too.
  (void)game.remove(kStateFileTemp);
  return {};
}

}  // namespace

FetchPlan planFetch(std::span<const dist::FileEntry> files,
                    std::span<const std::optional<std::string_view>> localHashes) {
  FetchPlan plan;
  // Each content is downloaded once, so it counts once, however many files
  // share it; wraps like the signed sum it stands for.
  uint64_t gzBytes = 0;
  std::unordered_set<std::string_view> counted;
  for (size_t i = 0; i < files.size(); ++i) {
    const dist::FileEntry& f = files[i];
    const std::optional<std::string_view> local =
        i < localHashes.size() ? localHashes[i] : std::nullopt;
    if (local && *local == f.sha256) continue;
    plan.files.push_back(f);
    if (counted.insert(f.sha256).second) gzBytes += static_cast<uint64_t>(f.gzSize);
  }
  plan.gzBytes = static_cast<int64_t>(gzBytes);
  return plan;
}

bool gameInUse(const platform::Dir& game, const std::string& exe) {
  platform::DirChain chain(game);
  // Missing, or a link or a file on the way: nothing there can run.
  Result<platform::DirChain::Place> at = chain.place(exe);
  if (!at) return false;
  Result<platform::FileInfo> info = at->dir->stat(at->name);
  if (!info) return !info.error().is(ErrorKind::kNotFound);
  if (!info->isRegular) return false;
  Result<platform::File> opened = at->dir->openWriteExisting(at->name);
  return !opened && opened.error().is(ErrorKind::kInUse);
}

Result<std::string> update(const std::string& launcherPath, const std::string& gameDir,
                           const Options& opts) {
  Result<dist::PublicKeys> keys = dist::parsePublicKeys(settings::kPublicKey);
  if (!keys) return keys.error();
  say("Проверяю обновления…\n");
  // The state is read and decoded while the manifest is fetched and checked:
  // reading changes nothing, and for a large game both take a while.
  std::future<State> early =
      std::async(std::launch::async, [&gameDir] { return loadState(gameDir); });
  Result<dist::Manifest> fetched = fetchManifest(opts.updateURL, *keys);
  if (!fetched) return fetched.error();
  const dist::Manifest& m = *fetched;
  State st = early.get();
  // An old manifest served again is refused before anything follows it,
  // the launcher's own replacement included.
  if (Status s = dist::checkCurrent(m, st.release, secondsSince1970()); !s) return s.error();

  bool triedLauncher = checkLauncher(launcherPath, opts, m);
  if (Status s = platform::makeDirs(gameDir, 0755); !s) return s.error();
  // Everything below is reached through this directory, never through a
  // link inside it.
  Result<platform::Dir> opened = platform::Dir::open(gameDir);
  if (!opened) return opened.error();
  const platform::Dir& game = *opened;
  // A launcher that ran meanwhile may have changed the state.
  if (triedLauncher) st = loadState(gameDir);
  // Without the cache, every file is read and its content compared: a file
  // damaged with its size and time kept is found and fetched again.
  if (opts.repair) {
    say("Проверяю каждый файл игры…\n");
    st.files.clear();
  }
  say("Версия на сервере: %s\nУ тебя:            %s\n", m.version, orUnknown(st.version));

  const FetchPlan plan = planFetch(m.files, localHashes(st.files, game, m.files));
  std::vector<std::string> stale;
  Status s = plan.files.empty() ? settleUnchanged(game, m, st, stale)
                                : fetchAndInstall(game, opts.updateURL, m, plan, st, stale);
  if (!s) return s.error();
  say(plan.files.empty() && stale.empty() ? "Игра свежая.\n" : "Обновлено.\n");
  return m.exe;
}

}  // namespace zelvar
