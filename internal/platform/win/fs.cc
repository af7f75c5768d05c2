/*
 * Implements the file, directory and path operations of the platform layer on Win32 calls. A UTF-8
 * path goes through osPath() to a wide string before the system sees it, and failures come back as
 * a Status or Result built from the GetLastError() code. That code lasts only until another call
 * changes it, so it has to be read or saved before any cleanup or further query. File owns one
 * handle, kept as an integer and cast back by toHandle() for each call. Renames and removals go
 * through retryWhileBlocked(), while the stat functions share makeInfo() so that they classify
 * entries alike.
 */
#include "internal/platform/fs.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "internal/base/text.h"
#include "internal/platform/win/fs_util.h"
#include "internal/platform/win/os_error.h"
#include "internal/platform/win/path.h"
#include "internal/platform/win/scoped_handle.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {

namespace {

HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A count equal to the subtracted constant gives 0, and 10,000,000 ticks more give 1,000,000,000
// ns. An earlier time wraps in the unsigned subtraction and comes out negative after the cast.
int64_t toNs(const FILETIME& ft) {
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601; unsigned arithmetic wraps like the signed count
  // is meant to.
  return static_cast<int64_t>((ticks - 116444736000000000ull) * 100u);
}

// Shared by the four open and create functions, which differ only in access and disposition.
// Sharing everything lets other programs read, write, rename or delete the file while it is open
// here. The null security attributes keep child processes from inheriting the handle. Without
// FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened this way.
Result<File> openWith(const std::string& path, DWORD access, DWORD disposition) {
  Result<std::wstring> w = osPath("open", path);
  if (!w) return w.error();
  HANDLE h = CreateFileW(w->c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(reinterpret_cast<intptr_t>(h));
}

// Removes `path` with `op`; when it is refused and `path` is read-only, runs
// it again without that attribute, which comes back if the second try fails
// too. Removal on other systems does not care for the file's own
// permissions. A file that another program holds for a moment is tried
// again.
template <class Op>
Status evenIfReadOnly(std::string_view what, const std::string& path, const std::wstring& w,
                      Op op) {
  // One attempt, as retryWhileBlocked() sees it: it may call `op` twice, and it must leave the
  // error of the last `op` in GetLastError(), since that decides whether to wait and try again.
  // The error is therefore saved before the attribute calls, which set their own, and put back at
  // the end.
  auto once = [&] {
    if (op()) return true;
    DWORD err = GetLastError();
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
      if (op()) return true;
      err = GetLastError();
      SetFileAttributesW(w.c_str(), attrs);
    }
    SetLastError(err);
    return false;
  };
  if (retryWhileBlocked(FileOp::kRemove, once)) return {};
  return osError(what, path, GetLastError());
}

// Creates `w` and its missing parents, parents first, by calling itself on the part before the
// last backslash. A directory that already exists is a success; any other entry of that name is an
// error.
Status makeDirsWide(const std::wstring& w) {
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return osError("mkdir", toUtf8Lossy(usualForm(w)), ERROR_ALREADY_EXISTS);
  }
  size_t root = volumeLength(std::wstring_view(w));
  size_t sep = w.find_last_of(L'\\');
  // Ends the recursion at the volume part, which CreateDirectoryW could not create.
  if (sep != std::wstring::npos && sep > root) {
    if (Status s = makeDirsWide(w.substr(0, sep)); !s) return s;
  }
  if (CreateDirectoryW(w.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  // Another process may have made it meanwhile.
  attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return osError("mkdir", toUtf8Lossy(usualForm(w)), err);
}

std::string randomName(size_t length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(length);
  if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    // Uniqueness is still checked by the creation; this only costs retries.
    uint64_t seed = GetTickCount64() ^ (uint64_t{GetCurrentProcessId()} << 32);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
  }
  std::string out;
  // sizeof counts the terminating NUL, so the divisor is 36: a byte of 255 gives index 3, the
  // letter "d".
  for (unsigned char b : bytes) out += kChars[b % (sizeof(kChars) - 1)];
  return out;
}

}  // namespace

bool isLink(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// A link is neither a directory nor a regular file here, even when its attributes say directory,
// so a caller that walks down on isDir does not enter it. The two size halves join into 64 bits:
// high 1 and low 5 make 4294967301.
FileInfo makeInfo(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& mtime, bool link) {
  bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  FileInfo info;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  info.modTimeNs = toNs(mtime);
  info.isSymlink = link;
  info.isDir = !link && dir;
  info.isRegular = !link && !dir && (attrs & FILE_ATTRIBUTE_DEVICE) == 0;
  return info;
}

// The search reads the directory entry itself and does not follow the link. dwReserved0 holds a
// tag only when the reparse attribute is set, hence the test before it is used.
DWORD reparseTag(const std::wstring& path) {
  WIN32_FIND_DATAW fd;
  if (!ScopedFindHandle(FindFirstFileW(path.c_str(), &fd))) return 0;
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
}

Result<std::wstring> finalPath(HANDLE h, const std::string& shown) {
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    // On success the count leaves out the NUL and so is below the buffer size; anything larger is
    // the size for the next round. It loops rather than trying twice because the path can grow
    // between calls.
    DWORD n = GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError("GetFinalPathNameByHandle", shown);
    // Too small a buffer gives the size needed, with the terminating NUL.
    if (n < real.size()) {
      real.resize(n);
      return real;
    }
    real.resize(n);
  }
}

// Describes what the path leads to, so the result is never marked as a link. Ordinary entries are
// answered from their attributes without opening them; only a reparse point costs an open.
Result<FileInfo> statPath(const std::string& path) {
  Result<std::wstring> w = osPath("stat", path);
  if (!w) return w.error();
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &d)) return lastError("stat", path);
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return makeInfo(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, false);
  }
  // Opening the path follows every link on the way to the final file.
  ScopedHandle h(CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return lastError("stat", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return lastError("stat", path);
  return makeInfo(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow,
                  info.ftLastWriteTime, false);
}

Result<FileInfo> lstatPath(const std::string& path) {
  Result<std::wstring> w = osPath("lstat", path);
  if (!w) return w.error();
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &d)) {
    return lastError("lstat", path);
  }
  // The tag needs a second lookup, so it is fetched only for reparse points. If that lookup fails
  // the tag is 0, and isLink() reports a link.
  bool link = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
              isLink(d.dwFileAttributes, reparseTag(*w));
  return makeInfo(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, link);
}

// The handle held before is closed first, or it would leak. The self-check keeps a self-assignment
// from closing the handle it is about to keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (isOpen()) CloseHandle(toHandle(handle_));
    handle_ = other.release();
  }
  return *this;
}

File::~File() {
  if (isOpen()) CloseHandle(toHandle(handle_));
}

// Reads at most 1 GiB per call, because ReadFile takes a 32-bit count, and may return less than
// asked. A result of 0 means end of file, or an empty `buf`.
Result<size_t> File::read(std::span<char> buf) {
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(toHandle(handle_), buf.data(), want, &got, nullptr)) {
    DWORD err = GetLastError();
    // The writing end of a pipe has gone: that is its end of file.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return osError("read", err);
  }
  return size_t{got};
}

// Writes all of `data`, in pieces of at most 1 GiB, or returns an error; by then earlier pieces
// may already be in the file. Empty data succeeds without a system call.
Status File::write(std::span<const char> data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(toHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return lastError("write");
    }
    // A success that wrote nothing would leave `data` unchanged and loop forever.
    if (written == 0) return osError("write", ERROR_WRITE_FAULT);
    data = data.subspan(written);
  }
  return {};
}

// SetEndOfFile cuts or extends at the current position, so the position moves first and stays at
// `size` afterwards. Callers that go on reading or writing elsewhere must call seekTo().
Status File::resizeTo(int64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!SetFilePointerEx(toHandle(handle_), at, nullptr, FILE_BEGIN)) return lastError("seek");
  if (!SetEndOfFile(toHandle(handle_))) return lastError("truncate");
  return {};
}

Status File::seekTo(int64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (!SetFilePointerEx(toHandle(handle_), at, nullptr, FILE_BEGIN)) return lastError("seek");
  return {};
}

Status File::sync() {
  if (!FlushFileBuffers(toHandle(handle_))) return lastError("flush");
  return {};
}

// Windows has no flush of a whole volume for a program without
// administrator rights: each file is flushed on its own.
Status File::startSync() { return sync(); }

// Closing twice is harmless. The handle is released before CloseHandle runs, so the destructor
// does not try it again even if closing fails.
Status File::close() {
  if (!isOpen()) return {};
  if (!CloseHandle(toHandle(release()))) return lastError("close");
  return {};
}

Result<FileInfo> File::stat() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(toHandle(handle_), &info)) return lastError("stat");
  DWORD tag = 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    // If this query fails, the tag stays 0 and the entry counts as a link.
    if (GetFileInformationByHandleEx(toHandle(handle_), FileAttributeTagInfo, &t, sizeof t)) {
      tag = t.ReparseTag;
    }
  }
  return makeInfo(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow,
                  info.ftLastWriteTime, isLink(info.dwFileAttributes, tag));
}

Result<FileId> File::id() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(toHandle(handle_), &info)) return lastError("stat");
  return toId(info);
}

Result<File> openRead(const std::string& path) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING);
}

Result<File> openWriteExisting(const std::string& path) {
  return openWith(path, GENERIC_WRITE, OPEN_EXISTING);
}

Result<File> createTruncate(const std::string& path, int) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}

// CREATE_NEW makes the existence check and the creation one step: of two programs racing for a
// name, only one succeeds.
Result<File> createExclusive(const std::string& path, int) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
}

// Replaces an existing file at `to`. MOVEFILE_COPY_ALLOWED is not given, so a move to another
// volume fails instead of turning into a copy. Write-through makes the call wait until the move is
// on disk.
Status renameReplace(const std::string& from, const std::string& to) {
  Result<std::wstring> wfrom = osPath("rename", from);
  if (!wfrom) return wfrom.error();
  Result<std::wstring> wto = osPath("rename", to);
  if (!wto) return wto.error();
  if (!retryWhileBlocked(FileOp::kRenameOrOpen, [&] {
        return MoveFileExW(wfrom->c_str(), wto->c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      })) {
    return lastError("rename", from + " " + to);
  }
  return {};
}

Result<bool> setAside(const std::string& path, const std::string& aside) {
  // A running executable can be renamed away, never replaced.
  if (Status s = renameReplace(path, aside); !s) return s.error();
  return false;
}

// DeleteFileW refuses directories, so a real directory is an error here. If the attributes cannot
// be read, DeleteFileW still runs and supplies the error.
Status removeFile(const std::string& path) {
  Result<std::wstring> w = osPath("remove", path);
  if (!w) return w.error();
  DWORD attrs = GetFileAttributesW(w->c_str());
  // A link to a directory is removed like a file link, as unlink does.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return evenIfReadOnly("remove", path, *w, [&] { return RemoveDirectoryW(w->c_str()); });
  }
  return evenIfReadOnly("remove", path, *w, [&] { return DeleteFileW(w->c_str()); });
}

Status removeEmptyDir(const std::string& path) {
  Result<std::wstring> w = osPath("remove", path);
  if (!w) return w.error();
  return evenIfReadOnly("remove", path, *w, [&] { return RemoveDirectoryW(w->c_str()); });
}

Status makeDirs(const std::string& path, int) {
  Result<std::wstring> w = osPath("mkdir", path);
  if (!w) return w.error();
  return makeDirsWide(*w);
}

Status syncFile(const std::string& path) {
  Result<std::wstring> w = osPath("open", path);
  if (!w) return w.error();
  // Flushing takes a handle that may write.
  ScopedHandle h(CreateFileW(w->c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open", path);
  if (!FlushFileBuffers(h.get())) return lastError("flush", path);
  return {};
}

// Windows has no execute permission bit to set as Unix does, so this succeeds without touching the
// file.
Status makeExecutable(const std::string&) { return {}; }

// Compares names only, ignoring case; links are not resolved and neither path has to exist.
Result<bool> isSameOrBelow(const std::string& inner, const std::string& outer) {
  // The extended-length form is absolute, with "." and ".." resolved.
  Result<std::wstring> in = osPath("path", inner);
  if (!in) return in.error();
  Result<std::wstring> out = osPath("path", outer);
  if (!out) return out.error();
  const std::string a = toLower(toUtf8Lossy(*in));
  const std::string b = toLower(toUtf8Lossy(*out));
  if (a == b) return true;
  if (!a.starts_with(b)) return false;
  // The prefix must end at a separator: with outer "c:\foo", inner "c:\foo\x" is below it but
  // "c:\foobar" is not. An outer path such as "c:\" already ends in one. The index is in range,
  // because `a` starts with `b` and differs from it, so it is longer.
  return b.ends_with('\\') || a[b.size()] == '\\';
}

Result<std::string> makeTempDir(std::string_view prefix) {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return lastError("GetTempPath");
  std::optional<std::string> base = toUtf8(std::wstring_view(buf, n));
  // The strict conversion is used because a lossy one could name a different directory.
  if (!base) return osError("GetTempPath", ERROR_NO_UNICODE_TRANSLATION);
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(*base, std::string(prefix) + randomName(12));
    Result<std::wstring> w = osPath("mkdir", path);
    if (!w) return w.error();
    if (CreateDirectoryW(w->c_str(), nullptr)) return path;
    DWORD err = GetLastError();
    // Only a name collision is tried again, with a fresh random name, up to 101 attempts in all;
    // any other error ends the loop at once.
    if (err != ERROR_ALREADY_EXISTS || attempt == 100) return osError("mkdir", path, err);
  }
}

Result<std::string> executablePath() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (n == 0) return lastError("GetModuleFileName");
    // A truncated name returns the full buffer size, not the size needed, so the buffer doubles,
    // from 260 to 520 and so on.
    if (n < module.size()) {
      module.resize(n);
      break;
    }
    module.resize(module.size() * 2);
  }
  std::string shown = toUtf8Lossy(module);
  std::wstring w = extendedForm(module).value_or(module);
  ScopedHandle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return lastError("open", shown);
  std::wstring final(MAX_PATH, L'\0');
  DWORD n;
  for (;;) {
    n = GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Too small a buffer gives the size needed, with the terminating NUL.
    if (n < final.size()) break;
    final.resize(n);
  }
  // A failed call returns 0, which also leaves the loop above. The check comes before h.reset(),
  // since closing the handle could change GetLastError().
  if (n == 0) return lastError("resolve", shown);
  h.reset();
  final.resize(n);
  std::optional<std::string> path = toUtf8(usualForm(final));
  if (!path) return osError("resolve", shown, ERROR_NO_UNICODE_TRANSLATION);
  return *path;
}

}  // namespace zelvar::platform
