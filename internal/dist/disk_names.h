// Every name that the launcher and the publisher's tool give files and
// folders, in one place: what a distribution holds (the publisher's output
// folder, the update server under its base URL) and the launcher's own
// names in the game directory. They are a contract with what is already
// out there, distributions on servers and game directories where a
// launcher has run: none of them may change.
//
// The names live in namespace zelvar, beside both programs' own, so that
// each reads them as it reads its own constants.
#pragma once

#include <string>
#include <string_view>

namespace zelvar {

// A distribution: its signed manifest and the folder of its blobs, each
// blob named by the sha256 of the content it unpacks to.
inline constexpr char kManifestFile[] = "manifest.signed";
inline constexpr char kBlobDir[] = "blobs";
inline constexpr std::string_view kBlobSuffix = ".gz";
// The publisher's copies of every manifest it signed, in its output folder
// ("000001.signed", ...); servers need not hold them.
inline constexpr char kReleasesDir[] = "releases";

// "<sha256>.gz", the blob's name in kBlobDir.
inline std::string blobName(std::string_view sha256) {
  return std::string(sha256) + std::string(kBlobSuffix);
}
// "blobs/<sha256>.gz", the blob's path below a distribution's base URL.
inline std::string blobPath(std::string_view sha256) {
  return std::string(kBlobDir) + "/" + blobName(sha256);
}

// Names that begin with this directly inside the game directory belong to
// the launcher; a manifest never names one (dist::isReserved).
inline constexpr std::string_view kReservedPrefix = ".zelvar-";

// The launcher's names directly inside the game directory.
inline constexpr char kStateFileName[] = ".zelvar-state.json";
// Where the next state file is written before it takes the state file's place.
inline constexpr char kStateFileTemp[] = ".zelvar-state.json.tmp";
// The temp area: the blobs of a pass, downloaded under their hash, and
// what the pass's install keeps.
inline constexpr char kTempArea[] = ".zelvar-tmp";
// The file that the launcher working on the game directory holds.
inline constexpr char kLockFile[] = ".zelvar-lock";
// The log of the runs, and the older one beside it.
inline constexpr char kLogFile[] = ".zelvar-launcher.log";
inline constexpr char kOldLogFile[] = ".zelvar-launcher.log.old";

static_assert(std::string_view(kStateFileName).starts_with(kReservedPrefix) &&
              std::string_view(kStateFileTemp).starts_with(kReservedPrefix) &&
              std::string_view(kTempArea).starts_with(kReservedPrefix) &&
              std::string_view(kLockFile).starts_with(kReservedPrefix) &&
              std::string_view(kLogFile).starts_with(kReservedPrefix) &&
              std::string_view(kOldLogFile).starts_with(kReservedPrefix));

// Inside the temp area: a blob's download that stopped part-way, as its
// name and this (the bytes decoded so far) and its name and this (where
// the gzip stream can be taken up again).
inline constexpr char kPartSuffix[] = ".part";
inline constexpr char kResumeSuffix[] = ".resume";
// The folder in the temp area that holds the journal, the files kept aside
// (named by number) and the next state file while a pass installs.
inline constexpr char kJournalDir[] = "undo";
inline constexpr char kJournalFile[] = "journal";
inline constexpr char kNextStateFile[] = "state";

// Beside the launcher's executable while it replaces itself: the new one
// downloaded, and the old one set aside.
inline constexpr char kNewLauncherSuffix[] = ".new";
inline constexpr char kOldLauncherSuffix[] = ".old";

// The publisher writes each blob and manifest under its name and this,
// and renames it into place once whole.
inline constexpr char kTempSuffix[] = ".tmp";

}  // namespace zelvar
