// The parts of the file system that need nothing of the OS beyond fs.h.
#include <algorithm>
#include <vector>

#include "internal/platform/fs.h"

namespace zelvar::platform {

Result<std::string> readFile(const std::string& path) {
  Result<File> file = openRead(path);
  if (!file) return file.error();
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = file->read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(buf, *n);
  }
  return data;
}

Status writeFile(const std::string& path, std::string_view data, int mode) {
  Result<File> file = createTruncate(path, mode);
  if (!file) return file.error();
  if (Status s = file->write(data); !s) return s;
  return file->close();
}

Status removeTree(const std::string& path) {
  Result<FileInfo> info = lstatPath(path);
  if (!info) {
    if (info.error().is(ErrorKind::kNotFound)) return {};
    return info.error();
  }
  if (!info->isDir) return removeFile(path);
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  walk(path, [&](const WalkEntry& e) {
    (e.info.isDir ? dirs : files).push_back(e.path);
    return WalkAction::kContinue;
  });
  Status first;
  for (const std::string& f : files) {
    if (Status s = removeFile(f); !s && first) first = s;
  }
  // Deepest first: a directory's path sorts before the paths below it.
  std::sort(dirs.rbegin(), dirs.rend());
  for (const std::string& d : dirs) {
    if (Status s = removeEmptyDir(d); !s && first) first = s;
  }
  return first;
}

}  // namespace zelvar::platform
