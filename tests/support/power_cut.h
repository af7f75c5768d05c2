// A power cut, after the fact: takes back what a killed launcher had not had
// the system write to the disk, by the log that the preloaded fault library
// kept of its changes and of its waits for the disk (its head describes the
// model: support/posix/fault_shim.c). Linux only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::test {

// The environment that has the preloaded library keep the log at `log`
// and second names of what the launcher replaces or removes in `stash`, a
// folder on the same file system as the game directory.
std::vector<std::pair<std::string, std::string>> powerCutEnv(const std::string& log,
                                                             const std::string& stash);

// What a power cut loses of the changes that no wait for the disk covered.
enum class Lost {
  // All of them: the data, the permissions and the entries.
  kEverything,
  // The data and the permissions; the entries made, renamed and removed
  // stay, as where the file system wrote its record of them ahead of the
  // data. A rename that no wait for the data preceded then installs zeros.
  kData,
};

// Takes back, below `root` (the launcher's directory, with the game
// directory in it), the changes in the log at `log` that no wait for the
// disk covered, as `lost` says: data written reads as zeros, the file
// keeping its size and modification time; entries made, renamed or removed
// go back, newest first. Returns how many changes it took back, or an error
// it met on the way.
Result<size_t> cutPower(const std::string& log, const std::string& root,
                        Lost lost = Lost::kEverything);

}  // namespace zelvar::test
