#include "cmd/zelvar-launcher/update.h"

#include <chrono>
#include <future>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmd/zelvar-launcher/build_settings.h"
#include "cmd/zelvar-launcher/causes.h"
#include "cmd/zelvar-launcher/download.h"
#include "cmd/zelvar-launcher/manifest_fetch.h"
#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/prune.h"
#include "cmd/zelvar-launcher/self_update.h"
#include "cmd/zelvar-launcher/state.h"
#include "internal/base/format.h"
#include "internal/dist/dist.h"
#include "internal/platform/fs.h"

namespace zelvar {
namespace {

// Copies the content of the file `source` in `from` to `to` in `dest`: into
// a new file under a fresh name in `from`, renamed over `to` once complete,
// so that whatever stood at `to` (a file with other names, a link) is
// replaced, never written through. Timestamps and attributes are not
// copied. On failure `to` is as it was.
Status copyFile(const platform::Dir& from, std::string_view source, const platform::Dir& dest,
                std::string_view to) {
  Result<platform::File> in = from.openRegular(source);
  if (!in) return in.error();
  Result<std::pair<platform::File, std::string>> out = from.createFresh("copy-", 0666);
  if (!out) return out.error();
  auto& [file, name] = *out;
  std::vector<char> buf(256 * 1024);
  Status s;
  for (;;) {
    Result<size_t> n = in->read(buf);
    if (!n) {
      s = n.error();
      break;
    }
    if (*n == 0) break;
    if (s = file.write({buf.data(), *n}); !s) break;
  }
  if (s) s = file.close();
  if (s) s = from.rename(name, dest, to);
  if (!s) {
    (void)file.close();
    (void)from.remove(name);
  }
  return s;
}

// Moves or copies each downloaded blob into place: every entry but the last
// of a content gets a copy, the last gets the blob itself. Directories on
// the way are made as needed, and links in their place replaced.
Status install(const platform::Dir& game, const platform::Dir& temp,
               const std::vector<dist::File>& fetchList, State& st) {
  std::unordered_map<std::string, int64_t> remaining;
  for (const dist::File& f : fetchList) ++remaining[f.sha256];
  platform::DirChain chain(game);
  for (const dist::File& f : fetchList) {
    Result<platform::DirChain::Place> at = chain.place(f.path, /*make=*/true);
    if (!at) return at.error();
    Status placed = --remaining[f.sha256] < 1 ? temp.rename(f.sha256, *at->dir, at->name)
                                              : copyFile(temp, f.sha256, *at->dir, at->name);
    if (!placed) return replaceFailed(f.path, placed.error());
    st.remember(*at->dir, at->name, f.path, f.sha256);
  }
  return {};
}

// Keeps cache entries only under paths the manifest lists, byte for byte.
// Stale files that were removed lose theirs here too.
void dropUnlisted(const dist::Manifest& m, State& st) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(m.files.size());
  for (const dist::File& f : m.files) listed.insert(f.path);
  std::erase_if(st.files, [&](const auto& entry) { return !listed.contains(entry.first); });
}

// What installing `fetchList` writes to the disk: each file whole.
int64_t bytesWritten(const std::vector<dist::File>& fetchList) {
  int64_t sum = 0;
  for (const dist::File& f : fetchList) {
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

}  // namespace

bool busy(const platform::Dir& game, const std::string& exe) {
  platform::DirChain chain(game);
  // Missing, or a link or a file on the way: nothing there can run.
  Result<platform::DirChain::Place> at = chain.place(exe);
  if (!at) return false;
  Result<platform::FileInfo> info = at->dir->stat(at->name);
  if (!info) return !info.error().is(ErrorKind::kNotFound);
  if (!info->isRegular && !info->isDir) return false;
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

  std::vector<dist::File> fetchList;
  // Each content is downloaded once, so it counts once, however many files
  // share it; wraps like the signed sum it stands for.
  uint64_t total = 0;
  std::unordered_set<std::string_view> counted;
  std::vector<std::optional<std::string_view>> hashes = st.localHashes(game, m.files);
  for (size_t i = 0; i < m.files.size(); ++i) {
    const dist::File& f = m.files[i];
    const std::optional<std::string_view>& local = hashes[i];
    if (!local || *local != f.sha256) {
      fetchList.push_back(f);
      if (counted.insert(f.sha256).second) total += static_cast<uint64_t>(f.gzSize);
    }
  }

  if (!fetchList.empty()) {
    if (busy(game, m.exe)) return Error(kGameRunning, ErrorKind::kGameRunning);
    auto totalBytes = static_cast<int64_t>(total);
    say("Скачиваю %s, %.1f МБ…\n", filesCount(fetchList.size()),
        static_cast<double>(totalBytes) / 1048576.0);
    // Closed before pruning, which removes the temp area.
    Result<platform::Dir> temp = game.makeDir(kTempArea, 0755);
    if (!temp) return temp.error();
    if (Status s = download(opts.updateURL, *temp, fetchList, totalBytes); !s) {
      return inPlayersWords(s.error(), bytesWritten(fetchList));
    }
    if (Status s = install(game, *temp, fetchList, st); !s) {
      return inPlayersWords(s.error(), bytesWritten(fetchList));
    }
  }
  {
    // A game freshly installed on Linux must be able to run; Windows needs
    // nothing here.
    platform::DirChain chain(game);
    if (Result<platform::DirChain::Place> exe = chain.place(m.exe)) {
      (void)exe->dir->makeExecutable(exe->name);
    }
  }

  // Stale files are looked for now, after the installation, and each is
  // removed the moment it is seen. Dropping entries and encoding the state
  // touch nothing on disk, so they run meanwhile; the file is written after.
  std::future<std::vector<std::string>> pruned = std::async(std::launch::async, [&game, &m] {
    std::vector<std::string> stale = prune(game, m);
    (void)game.removeTree(kTempArea);
    return stale;
  });
  dropUnlisted(m, st);
  st.version = m.version;
  st.exe = m.exe;
  // From now on a manifest numbered below this one is an old one.
  if (m.release && (!st.release || *m.release > *st.release)) st.release = m.release;
  Result<std::string> encoded = encodeState(st);
  std::vector<std::string> stale = pruned.get();
  if (!encoded) return encoded.error();
  if (Status s = writeStateFile(game, *encoded); !s) return s.error();
  say(fetchList.empty() && stale.empty() ? "Игра свежая.\n" : "Обновлено.\n");
  return m.exe;
}

}  // namespace zelvar
