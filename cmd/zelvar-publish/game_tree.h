// The files of a game directory as a distribution lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::publish {

class Progress;

struct SourceFile {
  std::string path;    // "/"-separated, relative to the game directory
  std::string osPath;  // where to read it
  int64_t size = 0;
  std::string sha256;  // hash text; "" until hashed
};

// Walks `gameDir` and lists every regular file with its size, unhashed.
// Refuses, listing every
// offender in one error, what the launcher could not install as it stands:
// a path it refuses, a name that is not UTF-8, a symbolic link, anything
// other than a regular file or a directory, and the launcher's own files
// (".zelvar-*" at the top, left by a launcher that ran in this directory).
// The result is in byte order of path.
Result<std::vector<SourceFile>> scanGameDir(const std::string& gameDir);

// One file outside the game directory (the launcher), listed under its base
// name, unhashed.
Result<SourceFile> scanFile(const std::string& osPath);

// Reads every file of `files` on `jobs` threads, the largest first, and sets
// its size and hash text from what it read; each thread holds one buffer.
// Progress counts files and bytes. On failures, the one of the file that
// comes first in `files` is returned, "reading OSPATH: ..." (the rest are
// not all read then).
Status hashFiles(const std::vector<SourceFile*>& files, int jobs, Progress& progress);

}  // namespace zelvar::publish
