// The install journal: what an update pass notes before it changes the game
// directory, so that a pass that stops part-way, killed or not, can be
// undone or finished whole by the next start (install.h does both).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dist/dist.h"

namespace zelvar {

// The journal's text holds at most this many bytes: its entries are the
// files of one manifest, each with what stood in its way, in fewer bytes
// than the manifest spends on the file, and stale files beside them up to
// the limit, so a journal the launcher wrote for a game of any size stays
// below twice the manifest's limit.
inline constexpr size_t kMaxJournal = 2 * dist::kManifestLimit;

// The line that, appended to a whole journal, commits the pass: from then
// on its files stay, and what was kept aside goes.
inline constexpr std::string_view kCommitLine = "commit\n";

// Its texts are views: of the fetch list and the stale paths of the pass
// that writes it, or of the text that decodeJournal read. A game of many
// files has a journal as long as its manifest, which is not copied again.
struct Journal {
  struct Install {
    std::string_view path;    // relative path of the file installed, "/"-separated
    std::string_view sha256;  // the content installed there
    // The name in the journal's folder under which the file that stood at
    // `path` is kept until the pass is committed; nullopt when nothing was
    // there to keep.
    std::optional<uint32_t> kept;
  };
  std::vector<Install> installs;
  // Files the release no longer holds, removed once the pass is committed.
  std::vector<std::string_view> stale;
  bool committed = false;
  // What stood, no directory, where the pass makes a directory on the way
  // to an install (a file of the old release whose name the new one gives
  // a folder, a link): kept in the journal's folder under the name `kept`
  // until the pass is committed. Nothing is installed at `path` itself.
  struct InTheWay {
    std::string_view path;
    uint32_t kept = 0;
  };
  std::vector<InTheWay> inTheWay;
};

// The journal's text, without the commit line. Stale paths that
// dist::checkPath refuses are left out: the journal only ever names paths
// a manifest could.
std::string encodeJournal(const Journal& j);

// The journal from its text. It is outside input: nullopt unless the text
// begins with one whole journal as encodeJournal writes it, in which every
// path passes dist::checkPath, every hash dist::isHash, and no two entries
// keep a file under one name. A journal cut short by a power cut, or
// otherwise damaged, is therefore no journal at all. It is committed when
// the commit line, and nothing else, follows; other bytes there (a commit
// line that did not reach the disk whole) leave it uncommitted. The
// journal's texts are views of `text`, which must outlive it.
std::optional<Journal> decodeJournal(std::string_view text);

}  // namespace zelvar
