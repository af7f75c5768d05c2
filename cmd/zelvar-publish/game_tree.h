// The files of a game directory as a distribution lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::publish {

struct SourceFile {
  std::string path;    // "/"-separated, relative to the game directory
  std::string osPath;  // where to read it
  int64_t size = 0;
  std::string sha256;  // hash text
};

// Walks `gameDir` and hashes every regular file. Refuses, listing every
// offender in one error, what the launcher could not install as it stands:
// a path it refuses, a name that is not UTF-8, a symbolic link, anything
// other than a regular file or a directory, and the launcher's own files
// (".zelvar-*" at the top, left by a launcher that ran in this directory).
// The result is in byte order of path.
Result<std::vector<SourceFile>> scanGameDir(const std::string& gameDir);

// One file outside the game directory (the launcher), listed under its base
// name.
Result<SourceFile> scanFile(const std::string& osPath);

}  // namespace zelvar::publish
