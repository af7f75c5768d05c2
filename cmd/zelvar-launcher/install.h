// The install phase of an update pass, whole or not at all: files are moved
// into place only after a journal (journal.h) of what will be moved has
// reached the disk, each file they replace is kept aside in the temp area,
// and the pass is committed with one line once everything is in place and
// on the disk. Until then it can be undone, by the pass itself or, after a
// kill or a power cut, by the next start (recoverInstall); after it, the
// next start finishes it.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cmd/zelvar-launcher/journal.h"
#include "cmd/zelvar-launcher/state.h"
#include "internal/base/result.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/manifest.h"
#include "internal/platform/dir.h"

namespace zelvar {

// One install phase. Main flow only.
class Install {
 public:
  // Gets ready to install `fetchList`, whose contents `temp` holds as
  // download leaves them: a copy is made in `temp` for every file but the
  // last of a content, what stands at each file's place and on the way to
  // it is looked at, and the journal, naming those files and `stale`, the
  // files the release no longer holds, is written; then everything written
  // is waited for on the disk. The file for the game executable `exe` is
  // made executable while it is still in `temp`. The game directory `game`
  // is not changed. Errors of the file system come back unchanged.
  // `fetchList` stays as it is until apply, commit or rollBack has returned.
  static Result<Install> begin(const platform::Dir& game, const platform::Dir& temp,
                               const std::vector<dist::FileEntry>& fetchList,
                               const std::string& exe, const std::vector<std::string>& stale);

  // Moves each file into place, in the order of the fetch list, keeping
  // aside what stood there (a file, a link, or a directory with all it
  // holds, none of which the release lists), and records it in `st`.
  // Directories on the way are made as needed, what stood where one goes
  // (a file, a link) kept aside first. Errors:
  // "заменить %s: %w" when a file cannot be kept aside or moved into
  // place, with " (игра запущена?)" when another program holds it
  // (causes.h); a directory that cannot be made, unchanged. After an
  // error the caller rolls back.
  Status apply(State& st);

  // Makes the pass final: `stateBytes` becomes the next state file, and
  // once it, every file moved and every file kept aside are on the disk, the
  // commit line is, and then the state file replaces the old one. An error
  // before the commit line reached the disk leaves the pass to roll back;
  // after it, only the state file may be missing, and the next start puts
  // it in place (recoverInstall).
  Status commit(const std::string& stateBytes);
  bool committed() const { return committed_; }

  // After commit: removes the journal and then what was kept aside.
  // Failures are ignored: the temp area goes at the end of the pass.
  void finish();

  // Undoes apply: each file moved into place goes back to the temp area
  // under its hash (or is removed when that holds it already), and what was
  // kept aside takes its place again. Once that is on the disk, the journal
  // goes. An error leaves the journal, for the next start to try again.
  Status rollBack();

 private:
  Install(const platform::Dir& game, const platform::Dir& temp, platform::Dir undo, Journal j,
          std::vector<std::string_view> sources, std::deque<std::string> copies,
          platform::File journalFile);

  const platform::Dir* game_;
  const platform::Dir* temp_;
  platform::Dir undo_;
  Journal journal_;  // views of the fetch list; its stale paths written only
  // Per install: its file's name in the temp area, the hash of the
  // download or one of `copies_`.
  std::vector<std::string_view> sources_;
  std::deque<std::string> copies_;
  platform::File journalFile_;
  bool committed_ = false;
};

// What a pass left in the game directory `gameDir`, put right before
// anything else reads it: an uncommitted journal is rolled back, a
// committed one finished (the next state file put in place, stale files
// removed, the rest dropped); a journal that is not whole was written by no
// pass that moved anything, and is dropped. Nothing to do when there is no
// journal. The journal is outside input: its paths obey the manifest's path
// rules, and everything is moved through directories opened below the game
// directory without following links, so no journal moves or removes
// anything outside it. Errors: "прежнюю версию не вернуть: %w", after
// which the journal stays for the next start.
Status recoverInstall(const std::string& gameDir);

}  // namespace zelvar
