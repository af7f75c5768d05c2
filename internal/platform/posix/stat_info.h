// A file's status and id as the program keeps them, from POSIX's struct stat.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "internal/platform/fs.h"

namespace zelvar::platform {

inline FileInfo toInfo(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  // Unsigned arithmetic: wraps like the signed 64-bit count is meant to.
  info.modTimeNs = static_cast<int64_t>(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                        static_cast<uint64_t>(st.st_mtim.tv_nsec));
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.isSymlink = S_ISLNK(st.st_mode);
  return info;
}

inline FileId toId(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace zelvar::platform
