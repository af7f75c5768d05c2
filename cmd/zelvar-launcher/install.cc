#include "cmd/zelvar-launcher/install.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "cmd/zelvar-launcher/causes.h"
#include "cmd/zelvar-launcher/download.h"
#include "internal/base/format.h"
#include "internal/platform/fs.h"

namespace zelvar {
namespace {

std::string keptName(uint32_t n) { return format("%d", n); }

// Copies the file `source` in `temp` to a new file there, and returns the
// new file's name. Its data is on its way to the disk (File::startSync).
Result<std::string> copyInTemp(const platform::Dir& temp, std::string_view source) {
  Result<platform::File> in = temp.openRegular(source);
  if (!in) return in.error();
  Result<std::pair<platform::File, std::string>> out = temp.createUnique("copy-", 0666);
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
  if (s) s = file.startSync();
  if (s) s = file.close();
  if (!s) {
    (void)file.close();
    (void)temp.remove(name);
    return s.error();
  }
  return std::move(name);
}

// What an install at `rel` below `game` must keep aside first.
struct Standing {
  // Something is at `rel` itself: a file, a link, or a directory where the
  // release has a file, which goes aside whole, as it would be pruned.
  bool atPlace = false;
  // Otherwise, the first element on the way that is there and no directory
  // (a file, a link), which making the way would remove.
  std::optional<std::string_view> inTheWay;
};

Standing whatStands(platform::DirChain& game, std::string_view rel) {
  // Every element on the way is a directory when the place is reached.
  if (Result<platform::DirChain::Place> at = game.place(rel)) {
    return {static_cast<bool>(at->dir->stat(at->name)), std::nullopt};
  }
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    std::string_view dir = rel.substr(0, slash);
    Result<platform::DirChain::Place> at = game.place(dir);
    if (!at) return {};
    Result<platform::FileInfo> info = at->dir->stat(at->name);
    if (!info) return {};
    if (!info->isDir) return {false, dir};
  }
  return {};
}

// Removes, deepest first, every directory on the way to `paths` that is
// empty. Nothing else is touched; failures are ignored.
void removeEmptyParents(const platform::Dir& game, const std::vector<std::string_view>& paths) {
  std::set<std::string_view, std::greater<>> dirs;
  for (std::string_view p : paths) {
    for (size_t slash = p.find('/'); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
      dirs.insert(p.substr(0, slash));
    }
  }
  platform::DirChain chain(game);
  for (std::string_view d : dirs) {
    // Windows keeps a directory in place while a handle holds it open.
    chain.clear();
    if (Result<platform::DirChain::Place> at = chain.place(d)) (void)at->dir->removeDir(at->name);
  }
}

// Takes the file installed at `rel` out of the game directory, into the
// temp area under its hash, where the next pass finds it downloaded; or
// removes it when the temp area holds that content already. Only a regular
// file reached through real directories is taken: whatever else stands
// there, or on the way, was not put there by a pass.
Status takeBack(platform::DirChain& game, const platform::Dir& temp, const Journal::Install& e) {
  Result<platform::DirChain::Place> at = game.place(e.path);
  if (!at) return {};
  Result<platform::FileInfo> info = at->dir->stat(at->name);
  if (!info) return info.error().is(ErrorKind::kNotFound) ? Status{} : info.error();
  if (!info->isRegular) return {};
  if (temp.stat(e.sha256)) return at->dir->remove(at->name);
  return at->dir->rename(at->name, temp, e.sha256);
}

// Puts the game directory back as it was before the installs of `j`, in
// reverse order, whichever of them had happened: a file kept aside goes
// back to its place, and a file installed goes to the temp area. Each
// step can be taken again after a cut, since it looks at what is there.
Status undo(const platform::Dir& game, const platform::Dir& temp, const platform::Dir& undoDir,
            const Journal& j) {
  platform::DirChain chain(game);
  std::vector<std::string_view> added;
  for (auto e = j.installs.rbegin(); e != j.installs.rend(); ++e) {
    std::optional<std::string> kept;
    if (e->kept) {
      Result<platform::FileInfo> info = undoDir.stat(keptName(*e->kept));
      // Never moved aside, or already back: its place holds it.
      if (!info) {
        if (!info.error().is(ErrorKind::kNotFound)) return info.error();
        continue;
      }
    } else {
      added.push_back(e->path);
    }
    if (Status s = takeBack(chain, temp, *e); !s) return s;
    if (!e->kept) continue;
    Result<platform::DirChain::Place> at = chain.place(e->path, /*make=*/true);
    if (!at) return at.error();
    if (Status s = undoDir.rename(keptName(*e->kept), *at->dir, at->name); !s) return s;
  }
  chain.clear();
  // Directories a pass made for files it added, now empty.
  removeEmptyParents(game, added);
  // What stood in their way goes back once they are gone; a directory
  // still there fails the rename.
  for (auto w = j.inTheWay.rbegin(); w != j.inTheWay.rend(); ++w) {
    Result<platform::FileInfo> info = undoDir.stat(keptName(w->kept));
    if (!info) {
      if (!info.error().is(ErrorKind::kNotFound)) return info.error();
      continue;
    }
    Result<platform::DirChain::Place> at = chain.place(w->path, /*make=*/true);
    if (!at) return at.error();
    if (Status s = undoDir.rename(keptName(w->kept), *at->dir, at->name); !s) return s;
  }
  chain.clear();
  return game.syncFileSystem();
}

// Drops the journal folder, the journal first: a cut in between leaves
// files kept aside that nothing names, which the temp area's tidying
// removes, never a journal that names files already gone.
void dropJournal(const platform::Dir& temp, platform::Dir& undoDir) {
  (void)undoDir.remove(kJournalFile);
  // Windows keeps a directory in place while a handle holds it.
  undoDir = platform::Dir();
  (void)temp.removeTree(kJournalDir);
}

// Finishes a committed pass after a cut: puts the next state file in place
// when it is still waiting, and removes the stale files.
Status finishCommitted(const platform::Dir& game, const platform::Dir& undoDir, const Journal& j) {
  if (Result<platform::FileInfo> next = undoDir.stat(kNextStateFile); next && next->isRegular) {
    if (Status s = undoDir.rename(kNextStateFile, game, kStateFileName); !s) return s;
    if (Status s = game.sync(); !s) return s;
  }
  platform::DirChain chain(game);
  std::vector<std::string_view> stale;
  for (std::string_view rel : j.stale) {
    // A directory is never removed here: Dir::remove refuses it.
    if (Result<platform::DirChain::Place> at = chain.place(rel)) (void)at->dir->remove(at->name);
    stale.push_back(rel);
  }
  chain.clear();
  // Also where the cut pass had removed the file but not yet its folder.
  removeEmptyParents(game, stale);
  return {};
}

// The journal in `undoDir`, nullopt when it is missing or no whole journal;
// its texts are views of `text`. Read only when it is a regular file no
// larger than a journal can be.
std::optional<Journal> readJournal(const platform::Dir& undoDir, std::string& text) {
  Result<platform::File> file = undoDir.openRegular(kJournalFile);
  if (!file) return std::nullopt;
  Result<platform::FileInfo> info = file->stat();
  if (!info || info->size < 0 || static_cast<uint64_t>(info->size) > kMaxJournal) {
    return std::nullopt;
  }
  Result<std::string> read = platform::readAll(*file, kMaxJournal, static_cast<size_t>(info->size));
  if (!read) return std::nullopt;
  text = std::move(*read);
  return decodeJournal(text);
}

}  // namespace

Install::Install(const platform::Dir& game, const platform::Dir& temp, platform::Dir undo,
                 Journal j, std::vector<std::string_view> sources, std::deque<std::string> copies,
                 platform::File journalFile)
    : game_(&game),
      temp_(&temp),
      undo_(std::move(undo)),
      journal_(std::move(j)),
      sources_(std::move(sources)),
      copies_(std::move(copies)),
      journalFile_(std::move(journalFile)) {}

Result<Install> Install::begin(const platform::Dir& game, const platform::Dir& temp,
                               const std::vector<dist::FileEntry>& fetchList,
                               const std::string& exe, const std::vector<std::string>& stale) {
  // Every file but the last of a content gets a copy; the last gets the
  // downloaded file itself.
  std::unordered_map<std::string_view, size_t> uses;
  for (const dist::FileEntry& f : fetchList) ++uses[f.sha256];
  std::vector<std::string_view> sources;
  sources.reserve(fetchList.size());
  // Their elements stay where they are as the list grows.
  std::deque<std::string> copies;
  for (const dist::FileEntry& f : fetchList) {
    if (--uses[f.sha256] == 0) {
      sources.push_back(f.sha256);
      continue;
    }
    Result<std::string> copy = copyInTemp(temp, f.sha256);
    if (!copy) return replaceFailed(f.path, copy.error());
    sources.push_back(copies.emplace_back(std::move(*copy)));
  }
  // The game executable is made executable while it is the launcher's own
  // file, before it takes its place.
  for (size_t i = 0; i < fetchList.size(); ++i) {
    if (fetchList[i].path != exe) continue;
    if (Status s = temp.makeExecutable(sources[i]); !s) return replaceFailed(exe, s.error());
  }

  Journal j;
  j.installs.reserve(fetchList.size());
  platform::DirChain chain(game);
  std::set<std::string_view> blocking;
  for (size_t i = 0; i < fetchList.size(); ++i) {
    const dist::FileEntry& f = fetchList[i];
    Journal::Install e{f.path, f.sha256, std::nullopt};
    const Standing there = whatStands(chain, f.path);
    if (there.atPlace) {
      e.kept = static_cast<uint32_t>(i);
    } else if (there.inTheWay && blocking.insert(*there.inTheWay).second) {
      // Named after the installs', which are numbered by the fetch list.
      uint32_t kept = static_cast<uint32_t>(fetchList.size() + j.inTheWay.size());
      j.inTheWay.push_back({*there.inTheWay, kept});
    }
    j.installs.push_back(std::move(e));
  }
  chain.clear();
  j.stale.assign(stale.begin(), stale.end());

  // Nothing is left of an earlier pass: the start has undone or finished it.
  (void)temp.removeTree(kJournalDir);
  Result<platform::Dir> undo = temp.makeDir(kJournalDir, 0755);
  if (!undo) return undo.error();
  Result<platform::File> file = undo->createReplacing(kJournalFile, 0644);
  if (!file) return file.error();
  Status s = file->write(encodeJournal(j));
  if (s) s = file->startSync();
  // The journal, the copies and the downloaded files all reach the disk
  // before the first of them is moved.
  if (s) s = game.syncFileSystem();
  if (!s) {
    (void)file->close();
    dropJournal(temp, *undo);
    return s.error();
  }
  // Only the journal on the disk names them from now on.
  j.stale.clear();
  return Install(game, temp, std::move(*undo), std::move(j), std::move(sources), std::move(copies),
                 std::move(*file));
}

Status Install::apply(State& st) {
  platform::DirChain chain(*game_);
  for (const Journal::InTheWay& w : journal_.inTheWay) {
    Result<platform::DirChain::Place> at = chain.place(w.path);
    if (!at) return at.error();
    Status aside = at->dir->rename(at->name, undo_, keptName(w.kept));
    if (!aside) return replaceFailed(w.path, aside.error());
  }
  for (size_t i = 0; i < journal_.installs.size(); ++i) {
    const Journal::Install& e = journal_.installs[i];
    Result<platform::DirChain::Place> at = chain.place(e.path, /*make=*/true);
    if (!at) return at.error();
    if (e.kept) {
      // A file gone meanwhile fails too: the journal says one was there,
      // and undoing must not take the new one for it.
      Status aside = at->dir->rename(at->name, undo_, keptName(*e.kept));
      if (!aside) return replaceFailed(e.path, aside.error());
    }
    if (Status placed = temp_->rename(sources_[i], *at->dir, at->name); !placed) {
      return replaceFailed(e.path, placed.error());
    }
    rememberHash(st.files, *at->dir, at->name, std::string(e.path), std::string(e.sha256));
  }
  return {};
}

Status Install::commit(const std::string& stateBytes) {
  Result<platform::File> next = undo_.createReplacing(kNextStateFile, 0644);
  if (!next) return next.error();
  Status s = next->write(stateBytes);
  if (s) s = next->startSync();
  if (s) s = next->close();
  // Every file in its place and what it replaced, and the next state, on
  // the disk before the commit line is.
  if (s) s = game_->syncFileSystem();
  if (s) s = journalFile_.write(kCommitLine);
  if (s) s = journalFile_.sync();
  if (!s) return s;
  committed_ = true;
  (void)journalFile_.close();
  if (Status put = undo_.rename(kNextStateFile, *game_, kStateFileName); !put) return put;
  // Before the journal goes, which would otherwise leave a state file that
  // a power cut can take back.
  return game_->sync();
}

void Install::finish() { dropJournal(*temp_, undo_); }

Status Install::rollBack() {
  (void)journalFile_.close();
  if (Status s = undo(*game_, *temp_, undo_, journal_); !s) return s;
  dropJournal(*temp_, undo_);
  return {};
}

Status recoverInstall(const std::string& gameDir) {
  Result<platform::Dir> game = platform::Dir::open(gameDir);
  if (!game) return {};
  Result<platform::Dir> temp = game->openDir(kTempArea);
  if (!temp) return {};
  Result<platform::Dir> undoDir = temp->openDir(kJournalDir);
  if (!undoDir) return {};
  std::string text;
  std::optional<Journal> j = readJournal(*undoDir, text);
  Status s;
  if (j && j->committed) {
    s = finishCommitted(*game, *undoDir, *j);
  } else if (j) {
    s = undo(*game, *temp, *undoDir, *j);
  }
  if (!s) return errorf("прежнюю версию не вернуть: %w", s.error());
  dropJournal(*temp, *undoDir);
  return {};
}

}  // namespace zelvar
