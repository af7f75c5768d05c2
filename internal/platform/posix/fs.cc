/*
 * Wraps POSIX calls on whole paths and on open descriptors, and turns a failing errno into an
 * Error through osError. The open and create functions go through openWith, which hands back a
 * File that owns its descriptor until close, a move or the destructor. Links in a path are
 * followed as the OS does by default, unlike in Dir. Interrupted reads, writes, truncations and
 * flushes are tried again, so callers don't see EINTR from them. The text helpers at the two ends
 * of the code compare or build paths without resolving links.
 */
#include "internal/platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "internal/platform/posix/os_error.h"
#include "internal/platform/posix/stat_info.h"

namespace zelvar::platform {

const char kPathSeparator = '/';

namespace {

// A path with a NUL byte would be cut short by the OS and name another file.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// EINVAL sorts to kBadName, so a refused path reads as a bad name, though no system call was made.
Error nulError(std::string_view op, const std::string& path) { return osError(op, path, EINVAL); }

// O_CLOEXEC keeps the descriptor from leaking into programs started later. `mode` counts only when
// `flags` has O_CREAT, and the umask still cuts it.
Result<File> openWith(std::string_view op, const std::string& path, int flags, int mode) {
  if (hasNul(path)) return nulError(op, path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError(op, path, errno);
  return File(fd);
}

}  // namespace

// An empty `dir` gives a path at the root: "" and "a" make "/a", as do "/" and "a". Pass "." for
// the working directory.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string fromSlash(std::string_view path) { return std::string(path); }
std::string toSlash(std::string_view path) { return std::string(path); }

// "a/b" gives "a", "/a" gives "/" and "a" gives ".". A final slash counts as a separator: "a/b/"
// gives "a/b", and baseName gives "" for it.
std::string dirName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

Result<FileInfo> statPath(const std::string& path) {
  if (hasNul(path)) return nulError("stat", path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  return toInfo(st);
}

Result<FileInfo> lstatPath(const std::string& path) {
  if (hasNul(path)) return nulError("lstat", path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  return toInfo(st);
}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the very descriptor it goes on to hold.
  if (this != &other) {
    if (isOpen()) ::close(static_cast<int>(handle_));
    handle_ = other.release();
  }
  return *this;
}

File::~File() {
  // An error from this close is lost; a writer that must know of it calls close() first.
  if (isOpen()) ::close(static_cast<int>(handle_));
}

// May return fewer bytes than asked for; 0 for a buffer that isn't empty means the end of the
// file.
Result<size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return osError("read", errno);
  }
}

Status File::write(std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", errno);
    }
    // The OS may take only a part: of 10 bytes with 4 taken, the last 6 go round again. After an
    // error, what was taken before stays in the file.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status File::resizeTo(int64_t size) {
  int fd = static_cast<int>(handle_);
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return osError("truncate", errno);
  // ftruncate leaves the offset where it was; moving it to the new end makes the next write append
  // there.
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return osError("seek", errno);
  return {};
}

Status File::seekTo(int64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return osError("seek", errno);
  }
  return {};
}

Status File::sync() {
  int rc;
  do {
    rc = ::fdatasync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return osError("fsync", errno);
  return {};
}

Status File::startSync() {
#ifdef __linux__
  // Measured on a fresh install: a flush each for tens of thousands of small
  // files costs more than their download, one syncfs for all of them next
  // to nothing; large files written back while the download goes on cost
  // less than all of them waited for at the end.
  constexpr off_t kWaitNowFrom = 1 << 20;
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return osError("stat", errno);
  // Success here doesn't mean the data is on disk: below 1 MiB nothing is flushed, and that is
  // left to a later Dir::syncFileSystem.
  if (st.st_size < kWaitNowFrom) return {};
#endif
  return sync();
}

// The handle is released before the result is known, so neither a second close nor the destructor
// can hit a descriptor number that has been reused.
Status File::close() {
  if (!isOpen()) return {};
  // POSIX leaves the descriptor closed even when close reports an error.
  if (::close(static_cast<int>(release())) != 0 && errno != EINTR) {
    return osError("close", errno);
  }
  return {};
}

Result<FileInfo> File::stat() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return osError("stat", errno);
  return toInfo(st);
}

Result<FileId> File::id() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return osError("stat", errno);
  return toId(st);
}

Result<File> openRead(const std::string& path) { return openWith("open", path, O_RDONLY, 0); }

Result<File> openWriteExisting(const std::string& path) {
  return openWith("open", path, O_WRONLY, 0);
}

Result<File> createTruncate(const std::string& path, int mode) {
  return openWith("open", path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

Result<File> createExclusive(const std::string& path, int mode) {
  // O_EXCL fails with EEXIST for whatever holds the name, even a link that points nowhere.
  return openWith("open", path, O_RDWR | O_CREAT | O_EXCL, mode);
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return nulError("rename", from);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return osError("rename", from + " " + to, errno);
  }
  return {};
}

// True means `path` still exists and `aside` is a second name for the same file; false means the
// file was moved and `path` is free.
Result<bool> setAside(const std::string& path, const std::string& aside) {
  if (hasNul(path) || hasNul(aside)) return nulError("link", path);
  if (::link(path.c_str(), aside.c_str()) == 0) return true;
  int err = errno;
  // Stops here because the rename below would replace an existing `aside`.
  if (err == EEXIST) return osError("link", path + " " + aside, err);
  // No second name to be had here: the rename is all there is.
  if (Status s = renameReplace(path, aside); !s) return s.error();
  return false;
}

Status removeFile(const std::string& path) {
  if (hasNul(path)) return nulError("remove", path);
  if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  return {};
}

Status removeEmptyDir(const std::string& path) {
  if (hasNul(path)) return nulError("remove", path);
  if (::rmdir(path.c_str()) != 0) return osError("remove", path, errno);
  return {};
}

// Works from the top down: for "a/b/c" it recurses to "a/b", then to "a", whose parent "." ends
// it, and each level is made on the way back. Levels already made stay when a later one fails.
Status makeDirs(const std::string& path, int mode) {
  if (hasNul(path)) return nulError("mkdir", path);
  Result<FileInfo> info = statPath(path);
  if (info) {
    if (info->isDir) return {};
    // Something is there, so the error must not read as "not found".
    return osError("mkdir", path, EEXIST);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST) {
      // This also accepts "a/b/": its parent "a/b" was just made by the recursion, so mkdir finds
      // it there.
      Result<FileInfo> again = statPath(path);
      if (again && again->isDir) return {};
    }
    return osError("mkdir", path, err);
  }
  return {};
}

Status syncFile(const std::string& path) {
  if (hasNul(path)) return nulError("open", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return osError("fsync", path, err);
  return {};
}

Status makeExecutable(const std::string& path) {
  if (hasNul(path)) return nulError("chmod", path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osError("chmod", path, errno);
  mode_t mode = st.st_mode & 07777;
  // 0644 becomes 0755 and 0640 becomes 0750. The change is made in place, so other hard links to
  // the file see it too.
  mode |= (mode & 0444) >> 2;  // execute wherever read is allowed
  if (::chmod(path.c_str(), mode) != 0) return osError("chmod", path, errno);
  return {};
}

namespace {

// `path` joined to the working directory when relative, "." and ".."
// resolved as text; "/" alone for the root, otherwise no final "/".
Result<std::string> absoluteText(const std::string& path) {
  if (hasNul(path)) return nulError("getcwd", path);
  std::string full = path;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return osError("getcwd", path, errno);
    full = std::string(cwd) + "/" + path;
  }
  // "/a/b/../c/" keeps "a" and "c" and gives "/a/c"; a ".." at the root is dropped. The views
  // point into `full`, which must stay unchanged while they are used.
  std::vector<std::string_view> kept;
  std::string_view rest = full;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
  }
  std::string out;
  for (std::string_view element : kept) {
    out += '/';
    out += element;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

Result<bool> isSameOrBelow(const std::string& inner, const std::string& outer) {
  Result<std::string> in = absoluteText(inner);
  if (!in) return in.error();
  Result<std::string> out = absoluteText(outer);
  if (!out) return out.error();
  // The root is the one result that ends in a slash, so the test below would miss "/a" under "/".
  if (*out == "/") return true;
  // The slash keeps "/a/bc" from passing as below "/a/b". The index is in range, since `in` is
  // longer once it starts with `out` and differs from it.
  return *in == *out || (in->starts_with(*out) && (*in)[out->size()] == '/');
}

Result<std::string> makeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      joinPath(base != nullptr && *base != '\0' ? base : "/tmp", std::string(prefix) + "XXXXXX");
  // mkdtemp writes the chosen name over the X's in `tmpl`, which is then the path to return.
  if (::mkdtemp(tmpl.data()) == nullptr) return osError("mkdtemp", tmpl, errno);
  return tmpl;
}

Result<std::string> executablePath() {
  // Given a null buffer, realpath allocates the result, which must go back through free.
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return osError("realpath", "/proc/self/exe", errno);
  std::string path(resolved);
  std::free(resolved);
  return path;
}

}  // namespace zelvar::platform
