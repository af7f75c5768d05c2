// The file system, one implementation per OS (posix/, win/).
//
// Paths are UTF-8 text in the OS's own form: "/"-separated on POSIX,
// "\"-separated on Windows, where they cross to the OS as UTF-16 in the
// extended-length form, so full paths beyond 260 characters work. A path
// holding a NUL byte is refused with an error rather than cut short.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelvar::platform {

// The OS's path separator.
extern const char kPathSeparator;

// `dir` and `name` joined with one separator.
std::string joinPath(std::string_view dir, std::string_view name);
// A "/"-separated relative path in the OS's form, and back.
std::string fromSlash(std::string_view path);
std::string toSlash(std::string_view path);
// Everything before the last separator; "." when there is none.
std::string dirName(std::string_view path);
// Everything after the last separator; `path` when there is none.
std::string baseName(std::string_view path);

struct FileInfo {
  int64_t size = 0;
  // Nanoseconds since 1970-01-01 00:00:00 UTC, wrapping outside 1678..2262.
  int64_t modTimeNs = 0;
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;  // only ever set when links are not followed
};

// Which file an entry is: the volume that holds it and the file's number
// there. Two names of one file (hard links) give the same id; two files that
// exist at one time never do.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Status of `path`, following symbolic links. A missing file, or a missing
// directory on its path, gives an error of kind kNotFound.
Result<FileInfo> statPath(const std::string& path);
// Status of `path` itself, without following a final symbolic link.
Result<FileInfo> lstatPath(const std::string& path);

// An open file. Move-only; the destructor closes it and drops any error.
// One thread at a time.
class File {
 public:
  File() = default;
  explicit File(intptr_t handle) : handle_(handle) {}
  File(File&& other) noexcept : handle_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const { return handle_ != kClosed; }
  // The descriptor (POSIX) or HANDLE (Windows), for the platform's own use.
  intptr_t nativeHandle() const { return handle_; }
  // Reads up to buf.size() bytes; 0 means end of file.
  Result<size_t> read(std::span<char> buf);
  // Writes all of `data`.
  Status write(std::span<const char> data);
  // Cuts the file to, or extends it with zeros to, `size` bytes, and moves
  // the position of the next read or write to `size`.
  Status resizeTo(int64_t size);
  // Moves the position of the next read or write to `offset` from the start.
  Status seekTo(int64_t offset);
  // Waits until what was written to the file, and its size, is on the
  // disk, so that neither a rename of the file that follows nor a record
  // that vouches for its content can outlive the data when the power fails.
  Status sync();
  // sync, except where the system can wait for a whole file system at once
  // (Linux) and the file holds less than 1 MiB: Dir::syncFileSystem then
  // waits for it together with every other, at the cost of one wait where
  // a wait each would cost many small files more than their writing. A
  // larger file is waited for now, while the caller's other threads go on.
  // Windows: sync.
  Status startSync();
  // Closes the file and reports the OS's verdict; the object is then empty.
  Status close();
  // The status of the open file itself, and which file it is, whatever has
  // become of the name it was opened by.
  Result<FileInfo> stat() const;
  Result<FileId> id() const;

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t release() {
    intptr_t h = handle_;
    handle_ = kClosed;
    return h;
  }
  intptr_t handle_ = kClosed;
};

Result<File> openRead(const std::string& path);
// Write only, without creating or truncating.
Result<File> openWriteExisting(const std::string& path);
// Read-write, created or truncated. `mode` is the permission on POSIX
// (less the umask); Windows creates an ordinary writable file.
Result<File> createTruncate(const std::string& path, int mode);

// Read-write, created new: fails when anything exists at `path`. `mode` as
// for createTruncate; 0600 keeps a secret from other users on POSIX.
Result<File> createExclusive(const std::string& path, int mode);

Result<std::string> readFile(const std::string& path);
// The rest of `file`, into one allocation when `sizeHint` is what is left
// of it. More than `limit` bytes fail with "file larger than N bytes".
Result<std::string> readAll(File& file, size_t limit, size_t sizeHint = 0);
// Creates or truncates `path` with `mode` and writes `data` to it.
Status writeFile(const std::string& path, std::string_view data, int mode);

// Renames `from` to `to`, replacing a file at `to`; also works on the
// running executable.
Status renameReplace(const std::string& from, const std::string& to);
// Sets the file at `path` aside under the name `aside`, which the caller
// has cleared (a file still there fails on POSIX, is replaced on Windows).
// Where a rename can replace a running executable (POSIX), `aside` becomes
// a second name of the file (a hard link) and `path` keeps it, so that a
// renameReplace onto `path` afterwards swaps the file in one step and
// `path` is never empty; the answer is then true. Otherwise (Windows, where
// a running executable can be renamed but not replaced; file systems
// without hard links) `path` is renamed to `aside`; the answer is false.
Result<bool> setAside(const std::string& path, const std::string& aside);
Status removeFile(const std::string& path);
// Removes a directory that is empty.
Status removeEmptyDir(const std::string& path);
// Removes `path` and everything below it, without following links; a
// missing path is not an error.
Status removeTree(const std::string& path);
// Creates `path` and any missing parents with `mode` (POSIX).
Status makeDirs(const std::string& path, int mode);
// Has the system write what it holds of the file at `path` to the disk, so
// that a rename of the file that follows cannot outlive its content when
// the power fails.
Status syncFile(const std::string& path);
// POSIX: adds execute permission where read permission is (0755 for an
// ordinary 0644 file, less the umask). Windows: nothing to do.
Status makeExecutable(const std::string& path);

// Whether `inner` is the folder `outer` or lies below it, judged by the text
// of their absolute forms: a relative path is taken against the working
// directory, "." and ".." are resolved as text, and on Windows letter case
// is ignored. Links are not looked at; neither path needs to exist.
Result<bool> isSameOrBelow(const std::string& inner, const std::string& outer);

// Creates a new, empty directory with a unique name that begins with
// `prefix` in the OS's folder for temporary files, and returns its path.
Result<std::string> makeTempDir(std::string_view prefix);

// The running executable's full path, with symbolic links resolved.
Result<std::string> executablePath();

enum class WalkAction { kContinue, kSkipDir };

// What a walk tells of each entry below the root. kKindOnly asks only
// whether it is a directory, a regular file or a symbolic link, which POSIX
// systems usually learn from the directory listing without examining each
// entry; size and modification time may then be 0.
enum class WalkInfo { kFull, kKindOnly };

struct WalkEntry {
  const std::string& path;  // `root` joined with the names below it
  std::string_view rel;     // `path` relative to `root`; "." for the root
  const FileInfo& info;     // as lstatPath reports it, within the WalkInfo asked for
};

// Walks `root` depth-first: a directory before its contents, the entries of
// each directory in byte order of their UTF-8 names. Symbolic links are
// reported as entries of their own and never followed. Entries that cannot
// be examined, and the contents of directories that cannot be listed, are
// passed over silently. Returning kSkipDir for a directory skips its contents.
void walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit,
          WalkInfo detail = WalkInfo::kFull);

}  // namespace zelvar::platform
