// Dir over a directory descriptor: every name is resolved relative to it,
// with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW, so no link is ever followed.
#include "internal/platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/platform/file_words.h"
#include "internal/platform/posix/os_error.h"
#include "internal/platform/posix/stat_info.h"

namespace zelvar::platform {

struct Dir::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// One element, which the OS resolves inside the directory and nowhere else.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

int openAt(int dir, const std::string& name, int flags, int mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Dir::Dir() = default;
Dir::~Dir() = default;
Dir::Dir(Dir&& other) noexcept = default;
Dir& Dir::operator=(Dir&& other) noexcept = default;
Dir::Dir(std::string path, std::shared_ptr<const Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

bool Dir::isOpen() const { return handle_ != nullptr; }

intptr_t Dir::nativeHandle() const { return handle_->fd; }

Result<Dir> Dir::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return osError("open", path, EINVAL);
  int fd = openAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return osError("open", path, errno);
  auto h = std::make_shared<Handle>();
  h->fd = fd;
  return Dir(path, std::move(h));
}

Result<Dir> Dir::openDir(std::string_view name) const {
  std::string n(name);
  if (!validName(n)) return osError("open", pathOf(name), EINVAL);
  int fd = openAt(handle_->fd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    // A link at the name gives ELOOP; it is no directory of ours.
    int err = errno == ELOOP ? ENOTDIR : errno;
    Error e = osError("open", pathOf(name), err);
    // ENOTDIR would read as "missing" to callers, but something is there.
    if (err == ENOTDIR) return Error(e.message(), ErrorKind::kOther, err);
    return e;
  }
  auto h = std::make_shared<Handle>();
  h->fd = fd;
  return Dir(pathOf(name), std::move(h));
}

Result<Dir> Dir::makeDir(std::string_view name, int mode) const {
  std::string n(name);
  if (!validName(n)) return osError("mkdir", pathOf(name), EINVAL);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::mkdirat(handle_->fd, n.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return osError("mkdir", pathOf(name), errno);
    }
    Result<Dir> d = openDir(name);
    if (d || d.error().is(ErrorKind::kNotFound)) {
      if (d) return d;
      continue;  // removed meanwhile: make it again
    }
    struct stat st;
    if (::fstatat(handle_->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return osError("mkdir", pathOf(name), errno);
    }
    if (S_ISDIR(st.st_mode)) return osError("mkdir", pathOf(name), EEXIST);
    // A link, a file, a pipe: the name goes, whatever a link points to
    // stays.
    if (::unlinkat(handle_->fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return osError("remove", pathOf(name), errno);
    }
  }
  return osError("mkdir", pathOf(name), EEXIST);
}

Result<FileInfo> Dir::stat(std::string_view name) const {
  std::string n(name);
  if (!validName(n)) return osError("lstat", pathOf(name), EINVAL);
  struct stat st;
  if (::fstatat(handle_->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return osError("lstat", pathOf(name), errno);
  }
  return toInfo(st);
}

Result<FileId> Dir::id() const {
  struct stat st;
  if (::fstat(handle_->fd, &st) != 0) return osError("stat", path_, errno);
  return toId(st);
}

Result<FileId> Dir::idOf(std::string_view name) const {
  std::string n(name);
  if (!validName(n)) return osError("lstat", pathOf(name), EINVAL);
  struct stat st;
  if (::fstatat(handle_->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return osError("lstat", pathOf(name), errno);
  }
  return toId(st);
}

Result<std::vector<FileId>> Dir::idsUpToRoot() const {
  // Deeper than any path the system takes: a loop, should a file system
  // ever show one.
  constexpr size_t kMaxDepth = 4096;
#ifdef O_PATH
  // Walking up needs no right to list the directories on the way.
  constexpr int kFlags = O_PATH | O_DIRECTORY;
#else
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
#endif
  std::vector<FileId> ids;
  int fd = openAt(handle_->fd, ".", kFlags);
  std::string shown = path_;
  while (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) break;
    const FileId id = toId(st);
    // The root is its own parent.
    if (!ids.empty() && ids.back() == id) {
      ::close(fd);
      return ids;
    }
    if (ids.size() == kMaxDepth) {
      ::close(fd);
      return osError("open", shown, ELOOP);
    }
    ids.push_back(id);
    shown += "/..";
    const int parent = openAt(fd, "..", kFlags);
    ::close(fd);
    fd = parent;
  }
  const int err = errno;
  if (fd >= 0) ::close(fd);
  return osError("open", shown, err);
}

std::vector<DirEntry> Dir::list(WalkInfo detail) const {
  std::vector<DirEntry> entries;
  // The listing takes a descriptor of its own, which closedir closes.
  int fd = openAt(handle_->fd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return entries;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return entries;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name, e->d_type);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  entries.reserve(names.size());
  for (auto& [name, type] : names) {
    FileInfo kind;
    bool known = detail == WalkInfo::kKindOnly;
    if (type == DT_DIR) {
      kind.isDir = true;
    } else if (type == DT_REG) {
      kind.isRegular = true;
    } else if (type == DT_LNK) {
      kind.isSymlink = true;
    } else {
      known = false;  // DT_UNKNOWN, or a kind only a status query tells apart
    }
    if (known) {
      entries.push_back({std::move(name), kind});
      continue;
    }
    struct stat st;
    if (::fstatat(handle_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::move(name), toInfo(st)});
  }
  return entries;
}

// `name` in `dir` opened with `access` when it is a regular file, never
// through a link. O_NONBLOCK: a pipe would otherwise wait for its other
// end, and some devices for their hardware. O_NOCTTY: a terminal must not
// become ours.
Result<File> Dir::openExisting(std::string_view name, int access, bool sole) const {
  std::string n(name);
  if (!validName(n)) return osError("open", pathOf(name), EINVAL);
  int fd = openAt(handle_->fd, n, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return words::notRegular(pathOf(name));
    return osError("open", pathOf(name), errno);
  }
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return osError("stat", pathOf(name), errno);
  if (!S_ISREG(st.st_mode)) return words::notRegular(pathOf(name));
  if (sole && st.st_nlink != 1) return words::otherNames(pathOf(name));
  // Regular files never block; reads must not report EAGAIN all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

Result<File> Dir::openRegular(std::string_view name) const { return openExisting(name, O_RDONLY); }

Result<File> Dir::openWriteExisting(std::string_view name) const {
  return openExisting(name, O_WRONLY);
}

Result<File> Dir::openSoleForUpdate(std::string_view name) const {
  return openExisting(name, O_RDWR, /*sole=*/true);
}

Result<File> Dir::createExclusive(std::string_view name, int mode) const {
  std::string n(name);
  if (!validName(n)) return osError("open", pathOf(name), EINVAL);
  int fd = openAt(handle_->fd, n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return osError("open", pathOf(name), errno);
  return File(fd);
}

// flock: held by the open file, dropped by the kernel when the last
// descriptor of it closes, and so when the process dies.
Result<File> Dir::lockFile(std::string_view name) const {
  std::string n(name);
  if (!validName(n)) return osError("open", pathOf(name), EINVAL);
  for (int attempt = 0;; ++attempt) {
    int fd = openAt(handle_->fd, n, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0 && errno != ELOOP) return osError("open", pathOf(name), errno);
    std::optional<File> file;
    if (fd >= 0) file.emplace(fd);
    struct stat st;
    if (file && ::fstat(fd, &st) != 0) return osError("stat", pathOf(name), errno);
    if (!file || !S_ISREG(st.st_mode)) {
      if (attempt > 0) return words::notRegular(pathOf(name));
      file.reset();
      if (Status gone = remove(name); !gone) return gone.error();
      continue;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return osError("lock", pathOf(name), errno);
    return std::move(*file);
  }
}

Status Dir::rename(std::string_view from, const Dir& dest, std::string_view to) const {
  std::string f(from), t(to);
  if (!validName(f) || !validName(t)) return osError("rename", pathOf(from), EINVAL);
  if (::renameat(handle_->fd, f.c_str(), dest.handle_->fd, t.c_str()) != 0) {
    return osError("rename", pathOf(from) + " " + dest.pathOf(to), errno);
  }
  return {};
}

Status Dir::remove(std::string_view name) const {
  std::string n(name);
  if (!validName(n)) return osError("remove", pathOf(name), EINVAL);
  if (::unlinkat(handle_->fd, n.c_str(), 0) != 0) return osError("remove", pathOf(name), errno);
  return {};
}

Status Dir::removeDir(std::string_view name) const {
  std::string n(name);
  if (!validName(n)) return osError("remove", pathOf(name), EINVAL);
  if (::unlinkat(handle_->fd, n.c_str(), AT_REMOVEDIR) != 0) {
    return osError("remove", pathOf(name), errno);
  }
  return {};
}

Result<File> Dir::openProgram(std::string_view name) const {
  std::string n(name);
  if (!validName(n)) return osError("open", pathOf(name), EINVAL);
  // Opening only names the file: nothing of it is read, and a pipe or a
  // device is not woken.
  int fd = openAt(handle_->fd, n, O_PATH | O_NOFOLLOW);
  if (fd < 0) return osError("open", pathOf(name), errno);
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return osError("stat", pathOf(name), errno);
  if (!S_ISREG(st.st_mode)) return words::notRegular(pathOf(name));
  return file;
}

namespace {

// Execute permission wherever read permission is.
mode_t executableMode(const struct stat& st) {
  mode_t mode = st.st_mode & 07777;
  return mode | (mode & 0444) >> 2;
}

// Copies `from` whole into `to`.
Status copyContent(File& from, File& to) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    Result<size_t> n = from.read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Status s = to.write({buf.data(), *n}); !s) return s;
  }
}

}  // namespace

Status Dir::sync() const {
  int rc;
  do {
    rc = ::fsync(handle_->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return osError("fsync", path_, errno);
  return {};
}

Result<uint64_t> Dir::freeSpace() const {
  struct statvfs st;
  if (::fstatvfs(handle_->fd, &st) != 0) return osError("statvfs", path_, errno);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_frsize),
                             &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

Status Dir::syncFileSystem() const {
#ifdef __linux__
  if (::syncfs(handle_->fd) != 0) return osError("syncfs", path_, errno);
#else
  ::sync();
#endif
  return {};
}

Status Dir::makeExecutable(std::string_view name) const {
  Result<File> f = openRegular(name);
  if (!f) return f.error();
  struct stat st;
  int fd = static_cast<int>(f->nativeHandle());
  if (::fstat(fd, &st) != 0) return osError("chmod", pathOf(name), errno);
  const mode_t mode = executableMode(st);
  if (mode == (st.st_mode & 07777)) return {};
  if (st.st_nlink == 1) {
    if (::fchmod(fd, mode) != 0) return osError("chmod", pathOf(name), errno);
    return {};
  }
  // Another name sees every change of this file's mode: `name` gets a file
  // of its own instead.
  Result<std::pair<File, std::string>> fresh = createUnique("copy-", 0600);
  if (!fresh) return fresh.error();
  auto& [copy, copyName] = *fresh;
  Status s = copyContent(*f, copy);
  if (s && ::fchmod(static_cast<int>(copy.nativeHandle()), mode) != 0) {
    s = osError("chmod", pathOf(copyName), errno);
  }
  if (s) s = copy.close();
  if (s) s = rename(copyName, *this, name);
  if (!s) {
    (void)copy.close();
    (void)remove(copyName);
  }
  return s;
}

}  // namespace zelvar::platform
