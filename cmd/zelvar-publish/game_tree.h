// The files of a game directory as a distribution lists them, and the one
// way they are read: through the folders the scan went through, none of
// them followed if it has become a link, each file checked to be the very
// file the scan saw.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"

namespace zelvar::publish {

class Progress;

struct SourceFile {
  std::shared_ptr<const platform::Dir> root;  // the folder `path` lies in
  std::string path;                           // "/"-separated, relative to root
  int64_t size = 0;                           // as the scan saw it
  platform::FileId id;                        // as the scan saw it
  std::string sha256;                         // hash text; "" until hashed

  // Where it lies, for messages.
  std::string osPath() const;
};

// Walks `gameDir` through its folders, opened one from the other without
// following links, and lists every regular file with its size and id,
// unhashed. Refuses, listing every offender in one error, what players
// could not install as it stands: a path the launcher refuses, a name that
// is not UTF-8 or that Windows cannot hold (windowsNameRule), two paths
// that Windows takes for one (windowsTwins), a symbolic link or junction,
// anything other than a regular file or a folder, a folder that cannot be
// read, and the launcher's own files (".zelvar-*" at the top, left by a
// launcher that ran in this directory). The result is in byte order of
// path.
Result<std::vector<SourceFile>> scanGameDir(const std::string& gameDir);

// One regular file outside the game directory (the launcher), listed under
// its base name, unhashed. Links on the way to its folder are followed (the
// caller chose the path); a link at the file itself is refused.
Result<SourceFile> scanFile(const std::string& osPath);

// Opens sources for one thread at a time, keeping the folders on the way
// to the latest one open, so that the next file in the same folder costs
// one open. Holds at most one chain of folders.
class SourceReader {
 public:
  // `f` opened for reading through the folders below its root and checked
  // to be the file the scan saw, with the size it saw; otherwise
  // changedError(f). Other failures come back as "reading OSPATH: ...".
  Result<platform::File> open(const SourceFile& f);

 private:
  const platform::Dir* root_ = nullptr;
  std::optional<platform::DirChain> chain_;
};

// "OSPATH changed while the distribution was being built"
Error changedError(const SourceFile& f);

// The order in which to read files of `sizes` (largestFirst): files over
// 1 MiB first, the largest first, so that no large one is left to one thread
// at the end; then the others in the order given, so that files of one
// folder come together.
std::vector<size_t> readingOrder(const std::vector<int64_t>& sizes);

// Reads every file of `files` on `jobs` threads (readingOrder), each
// through a SourceReader, and sets its hash text; each thread holds one
// buffer and one chain of folders. A file must end at the size the scan
// saw, and is read no further than one byte past it; otherwise
// changedError. Progress counts files and bytes. On failures, the one of
// the file that comes first in `files` is returned (the rest are not all
// read then).
Status hashFiles(const std::vector<SourceFile*>& files, int jobs, Progress& progress);

}  // namespace zelvar::publish
