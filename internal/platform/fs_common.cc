// The parts of the file system that need nothing of the OS beyond fs.h.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/base/format.h"
#include "internal/platform/dir.h"
#include "internal/platform/file_words.h"
#include "internal/platform/fs.h"

namespace zelvar::platform {

Result<std::string> readFile(const std::string& path) {
  Result<File> file = openRead(path);
  if (!file) return file.error();
  Result<FileInfo> info = statPath(path);
  return readAll(*file, SIZE_MAX, info && info->size > 0 ? static_cast<size_t>(info->size) : 0);
}

Result<std::string> readAll(File& file, size_t limit, size_t sizeHint) {
  // The size is only a hint, so that a file that keeps its size is read
  // into one allocation rather than copied as it grows; the file is read to
  // its end, whatever it holds.
  // One byte past the limit is room enough to tell a longer file.
  const size_t room = limit < SIZE_MAX ? limit + 1 : limit;
  const size_t hint = std::min(sizeHint, limit);
  std::string data;
  size_t filled = 0;
  for (;;) {
    data.resize(filled <= hint ? hint + 1 : std::min(filled + 64 * 1024, room));
    Result<size_t> n = file.read({data.data() + filled, data.size() - filled});
    if (!n) return n.error();
    if (*n == 0) break;
    filled += *n;
    if (filled > limit) {
      return Error(
          format(words::english() ? "file larger than %d bytes" : "файл больше %d байт", limit));
    }
  }
  data.resize(filled);
  return data;
}

Status writeFile(const std::string& path, std::string_view data, int mode) {
  Result<File> file = createTruncate(path, mode);
  if (!file) return file.error();
  if (Status s = file->write(data); !s) return s;
  return file->close();
}

namespace {

// `relStart` is where the part relative to the root begins in every path.
void walkBelow(const Dir& dir, const std::string& path, size_t relStart,
               const std::function<WalkAction(const WalkEntry&)>& visit, WalkInfo detail) {
  for (const DirEntry& e : dir.list(detail)) {
    std::string child = joinPath(path, e.name);
    std::string_view rel = std::string_view(child).substr(relStart);
    if (visit({child, rel, e.info}) == WalkAction::kSkipDir || !e.info.isDir) continue;
    if (Result<Dir> sub = dir.openDir(e.name)) walkBelow(*sub, child, relStart, visit, detail);
  }
}

}  // namespace

void walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit,
          WalkInfo detail) {
  Result<FileInfo> info = lstatPath(root);
  if (!info) return;
  if (visit({root, ".", *info}) == WalkAction::kSkipDir || !info->isDir) return;
  Result<Dir> dir = Dir::open(root);
  if (!dir) return;
  bool endsInSeparator = root.back() == '/' || root.back() == kPathSeparator;
  walkBelow(*dir, root, endsInSeparator ? root.size() : root.size() + 1, visit, detail);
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
  walk(
      path,
      [&](const WalkEntry& e) {
        (e.info.isDir ? dirs : files).push_back(e.path);
        return WalkAction::kContinue;
      },
      WalkInfo::kKindOnly);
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
