#include "tests/support/power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>

#include "internal/platform/fs.h"
#include "internal/platform/posix/os_error.h"

namespace zelvar::test {
namespace {

using platform::osError;

// One line of the log, split at its tabs.
using Line = std::vector<std::string>;

std::vector<Line> readLog(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    Line fields;
    size_t start = 0;
    for (size_t tab; (tab = raw.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(raw.substr(start, tab - start));
    }
    fields.push_back(raw.substr(start));
    lines.push_back(std::move(fields));
  }
  return lines;
}

std::string inoOf(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The "device:inode" of `path` itself, "" when nothing is there.
std::string inoAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? inoOf(st) : "";
}

// Every regular file below `dir`, by "device:inode".
void filesByIno(const std::string& dir, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      filesByIno(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.emplace(inoOf(st), path);
    }
  }
  ::closedir(d);
}

// When, by index in the log, each thing was last waited for.
struct Flushes {
  long everything = -1;                  // syncfs or sync
  std::map<std::string, long> dirs;      // fsync of a directory
  std::map<std::string, long> data;      // fsync or fdatasync of a file
  std::map<std::string, long> metadata;  // fsync of a file

  static long at(const std::map<std::string, long>& m, const std::string& ino) {
    auto it = m.find(ino);
    return it == m.end() ? -1 : it->second;
  }
  bool dir(const std::string& ino, long i) const { return std::max(everything, at(dirs, ino)) > i; }
  bool dataOf(const std::string& ino, long i) const {
    return std::max(everything, at(data, ino)) > i;
  }
  bool metadataOf(const std::string& ino, long i) const {
    return std::max(everything, at(metadata, ino)) > i;
  }
};

// Undoes one change to an entry, as far as what is there now allows: a
// change that a later one has made moot (its file moved on, its folder
// gone) is passed over.
Status undoEntry(const Line& l) {
  const std::string& op = l[0];
  if (op == "C" || op == "L") {
    if (inoAt(l[2]) == l[3] && ::unlink(l[2].c_str()) != 0) return osError("unlink", l[2], errno);
  } else if (op == "K") {
    struct stat st;
    if (::lstat(l[2].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return platform::removeTree(l[2]);
  } else if (op == "X") {
    if (inoAt(l[2]).empty() && ::mkdir(l[2].c_str(), 0755) != 0) {
      return osError("mkdir", l[2], errno);
    }
  } else if (op == "U") {
    if (inoAt(l[2]).empty() && l[4] != "-" && ::link(l[4].c_str(), l[2].c_str()) != 0) {
      return osError("link", l[2], errno);
    }
  } else if (op == "R") {
    const std::string &from = l[2], &to = l[4];
    if (inoAt(to) == l[5] && ::rename(to.c_str(), from.c_str()) != 0) {
      return osError("rename", to, errno);
    }
    if (l[6] != "-" && inoAt(to).empty() && ::link(l[6].c_str(), to.c_str()) != 0) {
      return osError("link", to, errno);
    }
  }
  return {};
}

// Zeros the bytes of `path` in `ranges` that it still holds, keeping its
// size and times.
Status zeroRanges(const std::string& path, const std::vector<std::pair<off_t, off_t>>& ranges) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  // A read-only file is written all the same: the cut does not ask.
  bool readOnly = (st.st_mode & S_IWUSR) == 0;
  if (readOnly) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (readOnly) ::chmod(path.c_str(), st.st_mode & 07777);
  if (fd < 0) return osError("open", path, errno);
  Status s;
  const std::string zeros(64 * 1024, '\0');
  for (auto [offset, length] : ranges) {
    off_t end = std::min<off_t>(offset + length, st.st_size);
    for (off_t at = offset; s && at < end;) {
      size_t n = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(zeros.size())));
      ssize_t w = ::pwrite(fd, zeros.data(), n, at);
      if (w <= 0) s = osError("write", path, errno);
      at += w;
    }
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (s && ::futimens(fd, times) != 0) s = osError("futimens", path, errno);
  ::close(fd);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> powerCutEnv(const std::string& log,
                                                             const std::string& stash) {
  return {{"ZELVAR_FAULT_POWER_LOG", log}, {"ZELVAR_FAULT_POWER_STASH", stash}};
}

Result<size_t> cutPower(const std::string& log, const std::string& root, Lost lost) {
  Result<std::string> text = platform::readFile(log);
  if (!text) return text.error();
  std::vector<Line> lines = readLog(*text);

  Flushes f;
  for (long i = 0; i < static_cast<long>(lines.size()); ++i) {
    const Line& l = lines[static_cast<size_t>(i)];
    if (l[0] == "S") f.everything = i;
    if (l[0] == "D") f.dirs[l[1]] = i;
    if (l[0] == "F") {
      f.data[l[1]] = i;
      if (l[2] == "1") f.metadata[l[1]] = i;
    }
  }

  size_t undone = 0;
  // Entries, newest first.
  for (long i = lost == Lost::kData ? -1 : static_cast<long>(lines.size()) - 1; i >= 0; --i) {
    const Line& l = lines[static_cast<size_t>(i)];
    bool entry = l[0] == "C" || l[0] == "K" || l[0] == "X" || l[0] == "L" || l[0] == "U";
    bool lost = (entry && !f.dir(l[1], i)) || (l[0] == "R" && !(f.dir(l[1], i) && f.dir(l[3], i)));
    if (!lost) continue;
    if (Status s = undoEntry(l); !s && !s.error().is(ErrorKind::kNotFound)) return s.error();
    ++undone;
  }

  // Then data and permissions, of the files as the entries now stand.
  std::map<std::string, std::vector<std::pair<off_t, off_t>>> dirty;
  std::map<std::string, unsigned> modes;  // the mode before the first change lost
  for (long i = 0; i < static_cast<long>(lines.size()); ++i) {
    const Line& l = lines[static_cast<size_t>(i)];
    if (l[0] == "W" && !f.dataOf(l[1], i)) {
      dirty[l[1]].emplace_back(std::stoll(l[2]), std::stoll(l[3]));
      ++undone;
    }
    if (l[0] == "M" && !f.metadataOf(l[1], i) && !modes.contains(l[1])) {
      modes[l[1]] = static_cast<unsigned>(std::stoul(l[2], nullptr, 8));
      ++undone;
    }
  }
  std::map<std::string, std::string> files;
  filesByIno(root, files);
  for (const auto& [ino, ranges] : dirty) {
    auto it = files.find(ino);
    if (it == files.end()) continue;  // gone with the entries
    if (Status s = zeroRanges(it->second, ranges); !s) return s.error();
  }
  for (const auto& [ino, mode] : modes) {
    auto it = files.find(ino);
    if (it != files.end() && ::chmod(it->second.c_str(), mode) != 0) {
      return osError("chmod", it->second, errno);
    }
  }
  return undone;
}

}  // namespace zelvar::test
