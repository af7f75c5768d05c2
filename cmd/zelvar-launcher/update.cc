#include "cmd/zelvar-launcher/update.h"

#include <future>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmd/zelvar-launcher/build_settings.h"
#include "cmd/zelvar-launcher/download.h"
#include "cmd/zelvar-launcher/manifest_fetch.h"
#include "cmd/zelvar-launcher/prune.h"
#include "cmd/zelvar-launcher/run.h"
#include "cmd/zelvar-launcher/self_update.h"
#include "cmd/zelvar-launcher/state.h"
#include "internal/base/format.h"
#include "internal/dist/dist.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"

namespace zelvar {
namespace {

// Replaces the launcher when the manifest names another one, unless this
// launcher is itself the one just restarted. Comes back only when there was
// nothing to do or the replacement failed; true when it was tried.
bool checkLauncher(const std::string& launcherPath, const options& opts, const dist::Manifest& m) {
  if (!m.Launcher) return false;
  std::optional<std::string> restarted = platform::getEnv(kLauncherUpdatedVar);
  if (restarted && !restarted->empty()) return false;
  Result<std::string> own = hashFile(launcherPath);
  if (!own || *own == m.Launcher->SHA256) return false;
  Status replaced = selfUpdate(launcherPath, opts, *m.Launcher);
  if (!replaced) {
    say(format("Обновить лаунчер не удалось (%v), продолжаю старым.\n", replaced.error()));
  }
  return true;
}

// Moves or copies each downloaded blob into place: every entry but the last
// of a content gets a copy, the last gets the blob itself.
Status install(const std::string& gameDir, const std::vector<dist::File>& fetchList, state& st) {
  std::unordered_map<std::string, int64_t> remaining;
  for (const dist::File& f : fetchList) ++remaining[f.SHA256];
  std::string madeDir;  // most entries lie in the directory of the one before
  for (const dist::File& f : fetchList) {
    std::string destination = gamePath(gameDir, f.Path);
    if (std::string dir = platform::dirName(destination); dir != madeDir) {
      if (Status s = platform::makeDirs(dir, 0755); !s) return s;
      madeDir = std::move(dir);
    }
    std::string source = tmpPath(gameDir, f.SHA256);
    Status placed = --remaining[f.SHA256] < 1 ? platform::renameReplace(source, destination)
                                              : copyFile(source, destination);
    if (!placed) return errorf("заменить %s: %w (игра запущена?)", f.Path, placed.error());
    st.remember(gameDir, f.Path, f.SHA256);
  }
  return {};
}

// Removes the stale files; only a removed file loses its cache entry.
void removeStale(const std::string& gameDir, const std::vector<std::string>& stale, state& st) {
  for (const std::string& rel : stale) {
    if (platform::removeFile(gamePath(gameDir, rel))) st.Files.erase(rel);
  }
}

// Keeps cache entries only under paths the manifest lists, byte for byte.
void dropUnlisted(const dist::Manifest& m, state& st) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(m.Files.size());
  for (const dist::File& f : m.Files) listed.insert(f.Path);
  std::erase_if(st.Files, [&](const auto& entry) { return !listed.contains(entry.first); });
}

}  // namespace

bool busy(const std::string& gameDir, const std::string& exe) {
  Result<platform::File> f = platform::openWriteExisting(gamePath(gameDir, exe));
  if (f) return false;
  return !f.error().is(ErrorKind::kNotFound);
}

Status copyFile(const std::string& source, const std::string& destination) {
  Result<platform::File> in = platform::openRead(source);
  if (!in) return in.error();
  Result<platform::File> out = platform::createTruncate(destination, 0666);
  if (!out) return out.error();
  std::vector<char> buf(256 * 1024);
  for (;;) {
    Result<size_t> n = in->read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (Status s = out->write({buf.data(), *n}); !s) return s;
  }
  return out->close();
}

Result<std::string> update(const std::string& launcherPath, const std::string& gameDir,
                           const options& opts) {
  Result<dist::PublicKey> key = dist::ParsePublicKey(settings::kPublicKey);
  if (!key) return key.error();
  say("Проверяю обновления…\n");
  // The state is read and decoded while the manifest is fetched and checked:
  // reading changes nothing, and for a large game both take a while.
  std::future<state> early =
      std::async(std::launch::async, [&gameDir] { return loadState(gameDir); });
  Result<dist::Manifest> fetched = fetchManifest(opts.updateURL, *key);
  if (!fetched) return fetched.error();
  const dist::Manifest& m = *fetched;

  bool triedLauncher = checkLauncher(launcherPath, opts, m);
  if (Status s = platform::makeDirs(gameDir, 0755); !s) return s.error();
  state st = early.get();
  // A launcher that ran meanwhile may have changed the state.
  if (triedLauncher) st = loadState(gameDir);
  say(format("Версия на сервере: %s\nУ тебя:            %s\n", m.Version, orUnknown(st.Version)));

  std::vector<dist::File> fetchList;
  uint64_t total = 0;  // wraps like the signed sum it stands for
  std::vector<std::string_view> paths;
  paths.reserve(m.Files.size());
  for (const dist::File& f : m.Files) paths.push_back(f.Path);
  // The listing of stale files reads nothing that hashing changes, so it
  // runs beside it.
  std::future<std::vector<std::string>> listed =
      std::async(std::launch::async, [&gameDir, &m] { return extraFiles(gameDir, m); });
  std::vector<std::optional<std::string_view>> hashes = st.localHashes(gameDir, paths);
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const dist::File& f = m.Files[i];
    const std::optional<std::string_view>& local = hashes[i];
    if (!local || *local != f.SHA256) {
      fetchList.push_back(f);
      total += static_cast<uint64_t>(f.GzSize);
    }
  }
  std::vector<std::string> stale = listed.get();

  if (!fetchList.empty()) {
    if (busy(gameDir, m.Exe)) return Error("игра запущена — закрой её и запусти лаунчер снова");
    auto totalBytes = static_cast<int64_t>(total);
    say(format("Скачиваю %d файлов, %.1f МБ…\n", fetchList.size(),
               static_cast<double>(totalBytes) / 1048576.0));
    if (Status s = download(opts.updateURL, gameDir, fetchList, totalBytes); !s) return s.error();
    if (Status s = install(gameDir, fetchList, st); !s) return s.error();
  }
  // A game freshly installed on Linux must be able to run; Windows needs
  // nothing here.
  (void)platform::makeExecutable(gamePath(gameDir, m.Exe));

  removeStale(gameDir, stale, st);
  // Dropping entries and encoding the state touch nothing on disk, so they
  // run while the directories are pruned; the file is written after that.
  std::future<void> pruned = std::async(std::launch::async, [&gameDir] {
    removeEmptyDirs(gameDir);
    (void)platform::removeTree(platform::joinPath(gameDir, kTempArea));
  });
  dropUnlisted(m, st);
  st.Version = m.Version;
  st.Exe = m.Exe;
  Result<std::string> encoded = encodeState(st);
  pruned.get();
  if (!encoded) return encoded.error();
  if (Status s = writeStateFile(gameDir, *encoded); !s) return s.error();
  say(fetchList.empty() && stale.empty() ? "Игра свежая.\n" : "Обновлено.\n");
  return m.Exe;
}

}  // namespace zelvar
