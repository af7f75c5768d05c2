// Room on the disk for an update pass, reckoned before anything is
// downloaded, so that a pass that cannot fit never fills the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/result.h"
#include "internal/dist/manifest.h"
#include "internal/platform/dir.h"

namespace zelvar {

// Each file is counted at whole clusters of this size: the cluster of
// NTFS and of ext4 as they are made by default.
inline constexpr int64_t kClusterSize = 4096;

// The bytes a pass takes from the disk at its peak, which is the moment
// of its commit. Blobs are decoded as they arrive, so the temp area holds
// each content of `fetchList` decoded at its size, less what `held` (by
// hash: what the temp area holds of it already, a whole file or a partial
// one) says is there; every file of the fetch list but the last of its
// content gets a copy of its own. Moving the files into place takes no
// room, and what they replace is kept aside until the commit, so it frees
// none before it. On top come the next state file (an entry for each file
// of `manifest`) and the journal (one for each file of the fetch list),
// and 1 MiB for the stale files the journal names, the notes of partial
// fetches and the folders made. Each file is counted at whole clusters.
// Sizes below zero count as zero; the sum stops at INT64_MAX.
int64_t spaceNeeded(const dist::Manifest& manifest, const std::vector<dist::FileEntry>& fetchList,
                    const std::unordered_map<std::string, int64_t>& held);

// What the temp area `temp` holds of each content of `jobs` (download.h's
// downloadJobs), by hash: the size of its whole blob, else of its partial
// file, each no more than the content's size.
std::unordered_map<std::string, int64_t> heldInTemp(const platform::Dir& temp,
                                                    const std::vector<dist::FileEntry>& jobs);

// Checks that the volume of the game directory `game` has room for a pass
// that fetches `fetchList` of `manifest`, tidying the temp area first as
// the download would. Too little gives "на диске не хватает места: нужно
// %.1f МБ, свободно %.1f МБ", of kind kDiskFull. Where the system cannot
// tell the free space, the pass goes on.
Status checkSpace(const platform::Dir& game, const dist::Manifest& manifest,
                  const std::vector<dist::FileEntry>& fetchList);

// The free space checkSpace believes from now on, in place of the system's;
// nullopt: the system's again. For the tests' launchers only.
void setFreeSpaceForTesting(std::optional<uint64_t> bytes);

}  // namespace zelvar
