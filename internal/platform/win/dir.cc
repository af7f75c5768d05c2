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
#include "internal/platform/win/wide.h"

namespace zelvar::platform {

struct Dir::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring path;                     // extended-length form
  std::shared_ptr<const Handle> parent;  // held open while this one is
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

namespace {

// Rights to list a directory; others may read and write it, not remove or
// rename it.
constexpr DWORD kDirAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kDirShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// ERROR_DIRECTORY_NOT_SUPPORTED, which MinGW's headers lack.
constexpr DWORD kErrorDirectoryNotSupported = 336;

// One element, which names an entry of the directory and nothing else: no
// separator, no stream after a colon.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

struct Opened {
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD attrs = 0;
  bool link = false;
  BY_HANDLE_FILE_INFORMATION info{};
};

// Opens the entry at `w` itself, never what a link there points to.
bool openEntry(const std::wstring& w, DWORD access, DWORD share, Opened& out) {
  out.h = CreateFileW(w.c_str(), access, share, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out.h == INVALID_HANDLE_VALUE) return false;
  if (!GetFileInformationByHandle(out.h, &out.info)) {
    DWORD err = GetLastError();
    CloseHandle(out.h);
    out.h = INVALID_HANDLE_VALUE;
    SetLastError(err);
    return false;
  }
  out.attrs = out.info.dwFileAttributes;
  DWORD tag = 0;
  if (out.attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (GetFileInformationByHandleEx(out.h, FileAttributeTagInfo, &t, sizeof t)) {
      tag = t.ReparseTag;
    }
  }
  out.link = isLink(out.attrs, tag);
  return true;
}

bool isDirectory(const Opened& o) { return (o.attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && !o.link; }

// Removes the entry at `w` by its handle: a directory when `dir`, else a
// file or a link (a junction included). A read-only file loses that
// attribute first, as removal elsewhere does not care for it.
bool deleteEntry(const std::wstring& w, bool dir) {
  Opened o;
  if (!openEntry(w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, o) &&
      !openEntry(w, DELETE | FILE_READ_ATTRIBUTES, kShareAll, o)) {
    return false;
  }
  if (isDirectory(o) != dir) {
    CloseHandle(o.h);
    // Not of the passing kind: no other program can change this.
    SetLastError(dir ? ERROR_DIRECTORY : kErrorDirectoryNotSupported);
    return false;
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  BOOL ok = SetFileInformationByHandle(o.h, FileDispositionInfo, &gone, sizeof gone);
  DWORD err = ok ? 0 : GetLastError();
  if (!ok && err == ERROR_ACCESS_DENIED && (o.attrs & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = o.attrs & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(o.h, FileBasicInfo, &basic, sizeof basic)) {
      ok = SetFileInformationByHandle(o.h, FileDispositionInfo, &gone, sizeof gone);
      err = ok ? 0 : GetLastError();
      if (!ok) {
        basic.FileAttributes = o.attrs;
        SetFileInformationByHandle(o.h, FileBasicInfo, &basic, sizeof basic);
      }
    }
  }
  CloseHandle(o.h);
  SetLastError(err);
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

Result<Dir> Dir::open(const std::string& path) {
  Result<std::wstring> w = osPath("open", path);
  if (!w) return w.error();
  auto h = std::make_shared<Handle>();
  h->path = *w;
  // Links on the way are followed: the caller chose this place.
  h->h = CreateFileW(w->c_str(), kDirAccess, kDirShare, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h->h == INVALID_HANDLE_VALUE) return lastError("open", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h->h, &info)) return lastError("open", path);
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
  h->h = o.h;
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
    Result<FileInfo> there = stat(name);
    if (!there || !there->isSymlink) return osError("mkdir", shown, ERROR_ALREADY_EXISTS);
    // The link goes, whatever it points to stays.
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
  if (!GetFileInformationByHandle(handle_->h, &info)) return lastError("stat", path_);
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
  CloseHandle(o.h);
  return toId(o.info);
}

Result<std::vector<FileId>> Dir::idsUpToRoot() const {
  Result<FileId> own = id();
  if (!own) return own.error();
  std::vector<FileId> ids{*own};
  // The path the system itself keeps for the directory: links resolved,
  // short names long, letters in the case they have on disk.
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(handle_->h, real.data(), static_cast<DWORD>(real.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError("GetFinalPathNameByHandle", path_);
    if (n < real.size()) {
      real.resize(n);
      break;
    }
    real.resize(n);
  }
  const size_t volume = volumeLength(std::wstring_view(real));
  while (real.size() > volume + 1) {
    const size_t sep = real.find_last_of(L'\\');
    if (sep == std::wstring::npos || sep < volume) break;
    real.resize(sep);
    // The root of a volume is named with its separator.
    const std::wstring dir = real.size() == volume ? real + L"\\" : real;
    HANDLE h = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open", toUtf8Lossy(usualForm(dir)));
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return osError("stat", toUtf8Lossy(usualForm(dir)), err);
    ids.push_back(toId(info));
  }
  return ids;
}

std::vector<DirEntry> Dir::list(WalkInfo) const {
  std::vector<DirEntry> entries;
  std::wstring pattern = handle_->path + L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    std::wstring_view wideName = fd.cFileName;
    if (wideName == L"." || wideName == L"..") continue;
    // A name with an unpaired surrogate has no UTF-8 spelling to pass on.
    std::optional<std::string> name = toUtf8(wideName);
    if (!name) continue;
    entries.push_back({std::move(*name),
                       makeInfo(fd.dwFileAttributes, fd.nFileSizeHigh, fd.nFileSizeLow,
                                fd.ftLastWriteTime, isLink(fd.dwFileAttributes, fd.dwReserved0))});
  } while (FindNextFileW(find, &fd));
  FindClose(find);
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
  File file(reinterpret_cast<intptr_t>(o.h));
  if (o.link || (o.attrs & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(o.h) != FILE_TYPE_DISK) {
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

Result<File> Dir::createNew(std::string_view name, int) const {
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

Status Dir::rename(std::string_view from, const Dir& dest, std::string_view to) const {
  std::string shown = pathOf(from) + " " + dest.pathOf(to);
  std::optional<std::wstring> wfrom = toWide(from), wto = toWide(to);
  if (!validName(from) || !validName(to) || !wfrom || !wto) {
    return osError("rename", shown, ERROR_INVALID_NAME);
  }
  std::wstring source = handle_->path + L"\\" + *wfrom;
  std::wstring target = dest.handle_->path + L"\\" + *wto;
  bool linkRemoved = false;
  auto once = [&] {
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD err = GetLastError();
    // A rename replaces a file or a file's link, never a directory, so a
    // junction or a directory link in the way goes first: it is a changed
    // file like any other.
    if (err == ERROR_ACCESS_DENIED && !linkRemoved) {
      Result<FileInfo> there = dest.stat(to);
      if (there && there->isSymlink && deleteEntry(target, false)) {
        linkRemoved = true;
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        err = GetLastError();
      }
    }
    SetLastError(err);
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

}  // namespace zelvar::platform
