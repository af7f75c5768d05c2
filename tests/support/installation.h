// What a finished update must leave behind: a game directory holding exactly
// the files of one release, and a state file that records it.
#pragma once

#include <map>
#include <string>

#include "tests/support/sandbox.h"

namespace zelvar::test {

// One release as the tests stage it: relative path ("/"-separated) ->
// content, with its version and game executable.
struct Release {
  std::string version;
  std::string exe;
  std::map<std::string, std::string> files;
};

// The first way in which `gameDir` differs from `release`, or "" when it
// matches exactly: a file missing or with other content, a file, directory
// or link the release does not hold, or a state file that is not one JSON
// object naming the release's version and executable and caching the hash
// of every file. Only the state file, and the launcher's lock and log, may
// be there besides the release.
std::string installationDiff(const std::string& gameDir, const Release& release);

// The first way in which the files of `gameDir` differ from those of
// `release`, as installationDiff finds them, leaving out the launcher's own
// names at the top (".zelvar-" and what is below them): the state file and
// the temp area. "" when they match.
std::string releaseDiff(const std::string& gameDir, const Release& release);

// The first entry of the state file in `gameDir` that vouches for a file
// whose content is not the one it names: the file has the size and
// modification time the entry notes, so the launcher would take the hash
// from it unread, but another hash. "" when there is none, or no state.
std::string falseVouch(const std::string& gameDir);

// Every regular file below `dir`: relative path -> content; the launcher's
// lock and log at the top of a game directory left out.
std::map<std::string, std::string> filesBelow(const std::string& dir);

// Puts back into the game directory of `box` what an update left there:
// `files` as filesBelow() took them, the state file among them, with the
// game executable `exe` runnable.
void restoreInstallation(Sandbox& box, const std::map<std::string, std::string>& files,
                         const std::string& exe);

}  // namespace zelvar::test
