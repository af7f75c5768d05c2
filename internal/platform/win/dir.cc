// Dir over a directory handle that shares neither deletion nor renaming:
// while it is open, the directory keeps its place and its path names it, so
// the work below is done by path. Each handle keeps the one above it open,
// so no directory on the way can be swapped for a junction meanwhile. Names
// are opened with FILE_FLAG_OPEN_REPARSE_POINT and checked, and removed by
// their handle, so a link is never followed.
#include "internal/platform/dir.h"

#include <windows.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/platform/file_words.h"
#include "internal/platform/win/fs_util.h"
#include "internal/platform/win/os_error.h"
#include "internal/platform/win/path.h"
#include "internal/platform/win/scoped_handle.h"
#include "internal/platform/win/wide.h"

namespace zelvar::platform {

struct Dir::Handle {
  ScopedHandle h;
  std::wstring path;                     // extended-length form
  std::shared_ptr<const Handle> parent;  // held open while this one is
};

namespace {

// Rights to list a directory; others may read and write it, not remove or
// rename it.
constexpr DWORD kDirAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kDirShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// ERROR_DIRECTORY_NOT_SUPPORTED, which MinGW's headers lack.
constexpr DWORD kErrorDirectoryNotSupported = 336;
// FileDispositionInfoEx and its flags (FILE_DISPOSITION_INFO_EX), which the
// headers offer only to programs that require Windows 10.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// One element, which names an entry of the directory and nothing else: no
// separator, no stream after a colon.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

struct Opened {
  ScopedHandle h;
  DWORD attrs = 0;
  bool link = false;
  BY_HANDLE_FILE_INFORMATION info{};
};

// Opens the entry at `w` itself, never what a link there points to.
bool openEntry(const std::wstring& w, DWORD access, DWORD share, Opened& out) {
  out.h.reset(CreateFileW(w.c_str(), access, share, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.h) return false;
  if (!GetFileInformationByHandle(out.h.get(), &out.info)) {
    out.h.reset();
    return false;
  }
  out.attrs = out.info.dwFileAttributes;
  DWORD tag = 0;
  if (out.attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (GetFileInformationByHandleEx(out.h.get(), FileAttributeTagInfo, &t, sizeof t)) {
      tag = t.ReparseTag;
    }
  }
  out.link = isLink(out.attrs, tag);
  return true;
}

bool isDirectory(const Opened& o) { return (o.attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && !o.link; }

// The read-only flag of the open entry `o` set to `on`.
bool setReadOnly(const Opened& o, bool on) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes =
      on ? o.attrs | FILE_ATTRIBUTE_READONLY : o.attrs & ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(o.h.get(), FileBasicInfo, &basic, sizeof basic);
}

// Whether `o` is a read-only file that another name also shows: its flag
// is theirs as much as ours.
bool readOnlyWithOtherNames(const Opened& o) {
  return (o.attrs & FILE_ATTRIBUTE_READONLY) && o.info.nNumberOfLinks != 1;
}

// Marks the open entry `o` for removal. A read-only file that has no other
// name loses that flag first, as removal elsewhere does not care for it;
// one with other names keeps it, and goes only where the system can remove
// it as it is (Windows 10 1809 on).
bool markForRemoval(const Opened& o) {
  FILE_DISPOSITION_INFO gone{TRUE};
  if (SetFileInformationByHandle(o.h.get(), FileDispositionInfo, &gone, sizeof gone)) return true;
  DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED || !(o.attrs & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(err);
    return false;
  }
  if (readOnlyWithOtherNames(o)) {
    DWORD flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    if (SetFileInformationByHandle(o.h.get(), kFileDispositionInfoEx, &flags, sizeof flags))
      return true;
    // Not worth waiting for: no other program is in the way.
    SetLastError(ERROR_FILE_READ_ONLY);
    return false;
  }
  if (!setReadOnly(o, false)) {
    SetLastError(err);
    return false;
  }
  if (SetFileInformationByHandle(o.h.get(), FileDispositionInfo, &gone, sizeof gone)) return true;
  err = GetLastError();
  setReadOnly(o, true);
  SetLastError(err);
  return false;
}

// Removes the entry at `w` by its handle: a directory when `dir`, else a
// file or a link (a junction included).
bool deleteEntry(const std::wstring& w, bool dir) {
  Opened o;
  if (!openEntry(w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, o) &&
      !openEntry(w, DELETE | FILE_READ_ATTRIBUTES, kShareAll, o)) {
    return false;
  }
  if (isDirectory(o) != dir) {
    // Not of the passing kind: no other program can change this.
    SetLastError(dir ? ERROR_DIRECTORY : kErrorDirectoryNotSupported);
    return false;
  }
  bool ok = markForRemoval(o);
  if (ok) SetLastError(0);
  return ok;
}

Error notRegular(const std::string& path) { return words::notRegular(path); }

}  // namespace

Dir::Dir() = default;
Dir::~Dir() = default;
Dir::Dir(Dir&& other) noexcept = default;
Dir& Dir::operator=(Dir&& other) noexcept = default;
Dir::Dir(std::string path, std::shared_ptr<const Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

bool Dir::isOpen() const { return handle_ != nullptr; }

intptr_t Dir::nativeHandle() const { return reinterpret_cast<intptr_t>(handle_->h.get()); }

Result<Dir> Dir::open(const std::string& path) {
  Result<std::wstring> w = osPath("open", path);
  if (!w) return w.error();
  auto h = std::make_shared<Handle>();
  h->path = *w;
  // Links on the way are followed: the caller chose this place.
  h->h.reset(CreateFileW(w->c_str(), kDirAccess, kDirShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h->h) return lastError("open", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h->h.get(), &info)) return lastError("open", path);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return osError("open", path, ERROR_DIRECTORY);
  }
  return Dir(path, std::move(h));
}

Result<Dir> Dir::openDir(std::string_view name) const {
  std::string shown = pathOf(name);
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("open", shown, ERROR_INVALID_NAME);
  auto h = std::make_shared<Handle>();
  h->path = handle_->path + L"\\" + *wname;
  h->parent = handle_;
  Opened o;
  if (!retryWhileBlocked(FileOp::kRenameOrOpen,
                         [&] { return openEntry(h->path, kDirAccess, kDirShare, o); })) {
    return lastError("open", shown);
  }
  h->h = std::move(o.h);
  if (!isDirectory(o))
    return words::fileError("open", shown, words::kNotAFolder, "not a directory");
  return Dir(std::move(shown), std::move(h));
}

Result<Dir> Dir::makeDir(std::string_view name, int) const {
  std::string shown = pathOf(name);
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("mkdir", shown, ERROR_INVALID_NAME);
  std::wstring w = handle_->path + L"\\" + *wname;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return lastError("mkdir", shown);
    }
    Result<Dir> d = openDir(name);
    if (d) return d;
    if (d.error().is(ErrorKind::kNotFound)) continue;  // removed meanwhile
    Opened there;
    if (!openEntry(w, FILE_READ_ATTRIBUTES, kShareAll, there)) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      return lastError("mkdir", shown);
    }
    there.h.reset();
    if (isDirectory(there)) return osError("mkdir", shown, ERROR_ALREADY_EXISTS);
    // A link or a file: the name goes, whatever a link points to stays.
    if (!retryWhileBlocked(FileOp::kRemove, [&] { return deleteEntry(w, false); }) &&
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      return lastError("remove", shown);
    }
  }
  return osError("mkdir", shown, ERROR_ALREADY_EXISTS);
}

Result<FileInfo> Dir::stat(std::string_view name) const {
  if (!validName(name)) return osError("lstat", pathOf(name), ERROR_INVALID_NAME);
  return lstatPath(pathOf(name));
}

Result<FileId> Dir::id() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_->h.get(), &info)) return lastError("stat", path_);
  return toId(info);
}

Result<FileId> Dir::idOf(std::string_view name) const {
  std::string shown = pathOf(name);
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("lstat", shown, ERROR_INVALID_NAME);
  Opened o;
  if (!openEntry(handle_->path + L"\\" + *wname, FILE_READ_ATTRIBUTES, kShareAll, o)) {
    return lastError("lstat", shown);
  }
  return toId(o.info);
}

Result<std::vector<FileId>> Dir::idsUpToRoot() const {
  Result<FileId> own = id();
  if (!own) return own.error();
  std::vector<FileId> ids{*own};
  Result<std::wstring> onDisk = finalPath(handle_->h.get(), path_);
  if (!onDisk) return onDisk.error();
  std::wstring& real = *onDisk;
  const size_t volume = volumeLength(std::wstring_view(real));
  while (real.size() > volume + 1) {
    const size_t sep = real.find_last_of(L'\\');
    if (sep == std::wstring::npos || sep < volume) break;
    real.resize(sep);
    // The root of a volume is named with its separator.
    const std::wstring dir = real.size() == volume ? real + L"\\" : real;
    ScopedHandle h(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return lastError("open", toUtf8Lossy(usualForm(dir)));
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return lastError("stat", toUtf8Lossy(usualForm(dir)));
    }
    ids.push_back(toId(info));
  }
  return ids;
}

std::vector<DirEntry> Dir::list(WalkInfo) const {
  std::vector<DirEntry> entries;
  std::wstring pattern = handle_->path + L"\\*";
  WIN32_FIND_DATAW fd;
  ScopedFindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd,
                                         FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH));
  if (!find) return entries;
  do {
    std::wstring_view wideName = fd.cFileName;
    if (wideName == L"." || wideName == L"..") continue;
    // A name with an unpaired surrogate has no UTF-8 spelling to pass on.
    std::optional<std::string> name = toUtf8(wideName);
    if (!name) continue;
    entries.push_back({std::move(*name),
                       makeInfo(fd.dwFileAttributes, fd.nFileSizeHigh, fd.nFileSizeLow,
                                fd.ftLastWriteTime, isLink(fd.dwFileAttributes, fd.dwReserved0))});
  } while (FindNextFileW(find.get(), &fd));
  find.reset();
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<File> Dir::openExisting(std::string_view name, int access, bool sole) const {
  std::string shown = pathOf(name);
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("open", shown, ERROR_INVALID_NAME);
  std::wstring w = handle_->path + L"\\" + *wname;
  Opened o;
  if (!openEntry(w, static_cast<DWORD>(access), kShareAll, o)) return lastError("open", shown);
  HANDLE opened = o.h.get();
  File file(reinterpret_cast<intptr_t>(o.h.release()));
  if (o.link || (o.attrs & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(opened) != FILE_TYPE_DISK) {
    return notRegular(shown);
  }
  if (sole && o.info.nNumberOfLinks != 1) return words::otherNames(shown);
  if (!(o.attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return file;
  // Another kind of reparse point (a cloud placeholder, a deduplicated
  // file) gives its content only when opened the usual way. That open
  // follows links, so it must find the very file examined above.
  HANDLE h = CreateFileW(w.c_str(), static_cast<DWORD>(access), kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", shown);
  File content(reinterpret_cast<intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      info.dwVolumeSerialNumber != o.info.dwVolumeSerialNumber ||
      info.nFileIndexHigh != o.info.nFileIndexHigh || info.nFileIndexLow != o.info.nFileIndexLow) {
    return notRegular(shown);
  }
  return content;
}

Result<File> Dir::openRegular(std::string_view name) const {
  return openExisting(name, static_cast<int>(GENERIC_READ));
}

Result<File> Dir::openWriteExisting(std::string_view name) const {
  return openExisting(name, static_cast<int>(GENERIC_WRITE));
}

Result<File> Dir::openSoleForUpdate(std::string_view name) const {
  return openExisting(name, static_cast<int>(GENERIC_READ | GENERIC_WRITE), /*sole=*/true);
}

Result<File> Dir::openProgram(std::string_view name) const {
  std::string shown = pathOf(name);
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("open", shown, ERROR_INVALID_NAME);
  std::wstring w = handle_->path + L"\\" + *wname;
  Opened o;
  if (!retryWhileBlocked(FileOp::kRenameOrOpen,
                         [&] { return openEntry(w, GENERIC_READ, FILE_SHARE_READ, o); })) {
    return lastError("open", shown);
  }
  HANDLE opened = o.h.get();
  File file(reinterpret_cast<intptr_t>(o.h.release()));
  if (o.link || (o.attrs & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(opened) != FILE_TYPE_DISK) {
    return notRegular(shown);
  }
  return file;
}

Result<File> Dir::createExclusive(std::string_view name, int) const {
  std::string shown = pathOf(name);
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("open", shown, ERROR_INVALID_NAME);
  std::wstring w = handle_->path + L"\\" + *wname;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", shown);
  return File(reinterpret_cast<intptr_t>(h));
}

// A byte-range lock, held by the handle and dropped by the system when the
// process ends. The handle shares reading and writing, so that a virus
// scanner that looks at the file does not pass for a launcher, but not
// deletion: the file that is locked stays the one at `name`.
Result<File> Dir::lockFile(std::string_view name) const {
  std::string shown = pathOf(name);
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("open", shown, ERROR_INVALID_NAME);
  std::wstring w = handle_->path + L"\\" + *wname;
  for (int attempt = 0;; ++attempt) {
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open", shown);
    File file(reinterpret_cast<intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return lastError("open", shown);
    const bool regular =
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        GetFileType(h) == FILE_TYPE_DISK;
    if (!regular) {
      if (attempt > 0) return notRegular(shown);
      (void)file.close();
      if (Status gone = remove(name); !gone) return gone.error();
      continue;
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return lastError("lock", shown);
    }
    return file;
  }
}

namespace {

// Written through: the rename is on the disk before anything that vouches
// for it is written.
bool moveReplacing(const std::wstring& source, const std::wstring& target) {
  return MoveFileExW(source.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// Moves `source` onto `target` where MoveFileEx refused to replace what is
// there: a junction or a directory link, which counts as a directory but is
// a changed file like any other, and goes first; a read-only file. That
// loses its flag for the move when it has no other name; one that has
// other names keeps it, for them, and is moved out of the way into `from`
// (at `fromPath`), the directory of `source`, to be removed from there if
// the system can. False, with the error of MoveFileEx, for anything else.
bool replaceRefused(const Dir& from, const std::wstring& fromPath, const std::wstring& source,
                    const std::wstring& target) {
  Opened o;
  if (!openEntry(target, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, o)) return false;
  if (o.link) {
    o.h.reset();
    return deleteEntry(target, false) && moveReplacing(source, target);
  }
  if (isDirectory(o) || !(o.attrs & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!readOnlyWithOtherNames(o)) {
    bool ok = setReadOnly(o, false) && moveReplacing(source, target);
    DWORD err = GetLastError();
    if (!ok) setReadOnly(o, true);
    SetLastError(ok ? 0 : err);
    return ok;
  }
  o.h.reset();
  // A fresh name to take its place: renaming a read-only file is allowed.
  Result<std::pair<File, std::string>> spot = from.createUnique("replaced-", 0);
  if (!spot || !spot->first.close()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::wstring aside = fromPath + L"\\" + toWide(spot->second).value_or(L"");
  if (!moveReplacing(target, aside)) {
    DWORD err = GetLastError();
    deleteEntry(aside, false);
    SetLastError(err);
    return false;
  }
  if (!moveReplacing(source, target)) {
    DWORD err = GetLastError();
    MoveFileExW(aside.c_str(), target.c_str(), 0);
    SetLastError(err);
    return false;
  }
  deleteEntry(aside, false);
  return true;
}

}  // namespace

Status Dir::rename(std::string_view from, const Dir& dest, std::string_view to) const {
  std::string shown = pathOf(from) + " " + dest.pathOf(to);
  std::optional<std::wstring> wfrom = toWide(from), wto = toWide(to);
  if (!validName(from) || !validName(to) || !wfrom || !wto) {
    return osError("rename", shown, ERROR_INVALID_NAME);
  }
  std::wstring source = handle_->path + L"\\" + *wfrom;
  std::wstring target = dest.handle_->path + L"\\" + *wto;
  bool cleared = false;
  auto once = [&] {
    if (moveReplacing(source, target)) return true;
    DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED || cleared) return false;
    // Once only: what stands in the way is not cleared again and again
    // while a blocked move is tried again.
    cleared = true;
    if (replaceRefused(*this, handle_->path, source, target)) return true;
    if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(err);
    return false;
  };
  if (!retryWhileBlocked(FileOp::kRenameOrOpen, once)) return lastError("rename", shown);
  return {};
}

namespace {

// Removes `name` below `dirPath` by its handle: a directory when `isDir`.
Status removeEntry(const std::wstring& dirPath, const std::string& shown, std::string_view name,
                   bool isDir) {
  std::optional<std::wstring> wname = toWide(name);
  if (!validName(name) || !wname) return osError("remove", shown, ERROR_INVALID_NAME);
  std::wstring w = dirPath + L"\\" + *wname;
  // A directory that is not empty does not pass, and is not tried again.
  if (!retryWhileBlocked(FileOp::kRemove, [&] { return deleteEntry(w, isDir); })) {
    return lastError("remove", shown);
  }
  return {};
}

}  // namespace

Status Dir::remove(std::string_view name) const {
  return removeEntry(handle_->path, pathOf(name), name, false);
}

Status Dir::removeDir(std::string_view name) const {
  return removeEntry(handle_->path, pathOf(name), name, true);
}

Status Dir::makeExecutable(std::string_view) const { return {}; }

// Renames are written through, and File::startSync has flushed each file.
Status Dir::sync() const { return {}; }
Status Dir::syncFileSystem() const { return {}; }

Result<uint64_t> Dir::freeSpace() const {
  // The path the system keeps for the directory, not the one it was opened
  // by: a junction on the way leads to another volume.
  Result<std::wstring> onDisk = finalPath(handle_->h.get(), path_);
  if (!onDisk) return onDisk.error();
  std::wstring& real = *onDisk;
  // A share's root is named with its separator, and any folder may be.
  if (real.empty() || real.back() != L'\\') real += L'\\';
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(real.c_str(), &available, nullptr, nullptr)) {
    return lastError("GetDiskFreeSpaceEx", path_);
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace zelvar::platform
