// Directories reached without following links, and what is done in them.
//
// A Dir is an open directory. Every operation works on one name directly
// inside it: a single element, without a separator, not "." or "..". None
// of them follows a symbolic link, junction or other link standing at that
// name: a link is examined, replaced or removed itself, and what it points
// to is never touched. Subdirectories are opened from their parent in the
// same way, so work done through Dirs never leaves the directory it started
// from, whatever links lie below it and however they change meanwhile.
//
// POSIX keeps a descriptor and works relative to it (openat and its kin).
// Windows keeps a handle that lets no one rename or remove the directory,
// or any directory above it that was reached through Dirs, while it is
// open, and works by path below it; a rename or removal that another
// program briefly blocks (a virus scanner, an indexer) is tried again for
// about two seconds.
//
// Every member may be called from any thread; one Dir may serve several
// threads at once. Names are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/fs.h"

namespace zelvar::platform {

struct DirEntry {
  std::string name;
  FileInfo info;  // of the entry itself, as WalkInfo asked for
};

class Dir {
 public:
  Dir();
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens the directory at `path`. Links on the way, and `path` itself if
  // it is one, are followed: where the directory lies is the caller's
  // choice. kNotFound when nothing is there.
  static Result<Dir> open(const std::string& path);

  bool isOpen() const;
  // The descriptor (POSIX) or HANDLE (Windows) of the directory, for the
  // platform's own use while the Dir lives.
  intptr_t nativeHandle() const;
  // The path this directory was opened at, with the names below it; for
  // messages, and for programs that take a path.
  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view name) const { return joinPath(path_, name); }

  // The subdirectory `name`. Anything else there, a link to a directory
  // included, fails: with kind kNotFound when nothing is there.
  Result<Dir> openDir(std::string_view name) const;
  // openDir, making the subdirectory with `mode` (POSIX) when it is missing
  // and replacing whatever else stands in its place (a link, a file, a
  // pipe) by a real directory. What is in the way is removed itself, never
  // what a link there points to.
  Result<Dir> makeDir(std::string_view name, int mode) const;

  // The entry `name` itself, a link not followed.
  Result<FileInfo> stat(std::string_view name) const;
  // Which directory this is.
  Result<FileId> id() const;
  // Which file the entry `name` itself is, a link not followed.
  Result<FileId> idOf(std::string_view name) const;
  // The ids of this directory, of its parent, and so on up to the root of
  // the file system (on Windows, of the volume): the directories it really
  // lies in, whatever links, spellings or short names led to it.
  Result<std::vector<FileId>> idsUpToRoot() const;
  // The entries in byte order of their names, as walk() reports them.
  // Entries that cannot be examined are left out.
  std::vector<DirEntry> list(WalkInfo detail) const;

  // `name` opened for reading when it is a regular file. A link, a
  // directory, a device, a pipe or a socket fails with "not a regular file"
  // at once, without waiting for a writer or a device.
  Result<File> openRegular(std::string_view name) const;
  // `name` held for starting as a program when it is a regular file; a
  // link fails as openRegular does. POSIX: a descriptor that only names the
  // file (O_PATH). Windows: opened for reading and shared only for reading,
  // so that while it is held no one can write, rename or remove the file
  // and the path of this directory and `name` keeps naming it.
  Result<File> openProgram(std::string_view name) const;
  // A new file `name`, read-write, with `mode` on POSIX. Fails when
  // anything at all is there, a link that points nowhere included.
  Result<File> createExclusive(std::string_view name, int mode) const;
  // A new file `name` as createExclusive makes it, whatever stood at that name (a
  // file, a link) removed first, never written through. A directory there,
  // or anything that comes back meanwhile, fails.
  Result<File> createReplacing(std::string_view name, int mode) const;
  // `name` opened for writing, neither created nor truncated, when it is a
  // regular file; otherwise as openRegular fails.
  Result<File> openWriteExisting(std::string_view name) const;
  // `name` opened for reading and writing, neither created nor truncated,
  // when it is a regular file that has no other name: a file that a hard
  // link also names fails with "has other names", since writing to it would
  // change that other file too. Otherwise as openRegular fails.
  Result<File> openSoleForUpdate(std::string_view name) const;
  // The file `name`, made when missing, held by this process alone until
  // the File is closed or the process ends, however it ends: while it is
  // held, the same call from any other process fails at once with kind
  // kInUse. What stands at `name` and is no regular file (a link, a pipe)
  // is removed first, never followed. The File is not passed on to the
  // programs this one starts.
  Result<File> lockFile(std::string_view name) const;
  // A new file under a fresh name that begins with `prefix` and that
  // nothing had, as createExclusive makes it; the name comes back with it.
  Result<std::pair<File, std::string>> createUnique(std::string_view prefix, int mode) const;
  // Moves `from` in this directory to `to` in `dest`, on the same volume,
  // replacing a file or a link at `to` (the link itself); a directory
  // there fails. Windows: a read-only file at `to` is replaced as well; one
  // that has other names keeps its flag, for them: it is first moved into
  // this directory under a fresh name and removed from there when it can
  // be without touching the flag (otherwise it stays there). Windows
  // writes the change through to the disk before this returns; POSIX, once
  // sync or syncFileSystem has waited for it.
  Status rename(std::string_view from, const Dir& dest, std::string_view to) const;
  // Removes the file or link `name`; never what a link points to, never a
  // directory. Windows: a read-only file loses that flag first when it has
  // no other name; one with other names is removed only where the system
  // can do so with the flag left as it is, and otherwise fails.
  Status remove(std::string_view name) const;
  // Removes the empty directory `name`; a link there fails.
  Status removeDir(std::string_view name) const;
  // Removes `name` and, when it is a directory, everything below it. Links
  // are removed, never followed. Nothing there is no error.
  Status removeTree(std::string_view name) const;
  // POSIX: adds execute permission where read permission is to the
  // regular file `name`, not through a link. A file that has other names
  // keeps its mode, for them: `name` gets a copy of its own in its place,
  // made under a fresh name in this directory, and that copy is made
  // executable. Windows: nothing to do.
  Status makeExecutable(std::string_view name) const;

  // The bytes this program may still write to the volume that holds this
  // directory: POSIX, what fstatvfs counts free for unprivileged users;
  // Windows, what GetDiskFreeSpaceEx gives the caller (quotas counted) for
  // the directory's own path on disk.
  Result<uint64_t> freeSpace() const;

  // Waits until the entries made, renamed or removed in this directory are
  // on the disk (POSIX). Windows writes each such change through at once:
  // nothing to wait for.
  Status sync() const;
  // Waits until everything written to the file system that holds this
  // directory is on the disk: the data of every file, the entries of every
  // directory (Linux). Where the system has no such call (Windows), it
  // does nothing: File::startSync has waited for each file there, and
  // every rename has been written through.
  Status syncFileSystem() const;

 private:
  struct Handle;
  Dir(std::string path, std::shared_ptr<const Handle> handle);
  // openRegular, openWriteExisting and openSoleForUpdate: `name` opened
  // with `access`; with `sole`, only a file without other names.
  Result<File> openExisting(std::string_view name, int access, bool sole = false) const;

  std::string path_;
  std::shared_ptr<const Handle> handle_;
};

// How far a file replaced through FileReplacement has gone when the call
// returns.
enum class Durability {
  kWritten,  // handed to the system, which may lose it in a crash of the machine
  kOnDisk,   // its bytes on the disk before the rename, the rename before the return
};

// A new content for the file `name` in a directory, written under a
// temporary name there and renamed over `name` once whole: whenever the
// program stops, `name` holds what it held or all of the new content, never
// part of it. What stands at either name, a link included, is replaced,
// never written through. One thread at a time; the Dir must outlive it.
class FileReplacement {
 public:
  // Starts the new content of `name` in `dir` in the file `temp` there, a
  // new one made as Dir::createReplacing makes it with `mode`.
  static Result<FileReplacement> start(const Dir& dir, std::string name, std::string temp,
                                       int mode);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Closes the file; what was not committed stays under the temporary name
  // (abandon() removes it).
  ~FileReplacement();

  // The temporary file, to write the content into.
  File& file() { return file_; }
  // Closes the file and renames it to its name, as `durability` asks. On a
  // failure before the rename, `name` is as it was and the temporary file
  // stays with what was written.
  Status commit(Durability durability);
  // Closes and removes the temporary file unless it was committed; `name`
  // stays as it was.
  void abandon();

 private:
  FileReplacement(const Dir& dir, std::string name, std::string temp, File file);

  const Dir* dir_;
  std::string name_;
  std::string temp_;
  File file_;
  bool pending_ = true;  // the temporary file is there and not yet renamed
};

// Writes `bytes` as the whole new content of `name` in `dir` through a
// FileReplacement in `temp`, made with `mode`. A failure leaves `temp` as
// it was left, for the caller to remove or to look into.
Status replaceFile(const Dir& dir, std::string_view name, std::string_view temp,
                   std::string_view bytes, int mode, Durability durability);

// The directories on the way to files below a root, each opened from its
// parent as Dir::openDir does. Those of the latest path stay open, so that
// the next path in the same directory costs no more than its own name. The
// root must outlive it. One thread at a time.
class DirChain {
 public:
  explicit DirChain(const Dir& root) : root_(root) {}

  struct Place {
    const Dir* dir;         // the directory that holds the last element
    std::string_view name;  // the last element, a view into the path given
  };
  // Where the "/"-separated relative path `rel` lies. With `make`, missing
  // directories on the way are made with `mode` and links in their place
  // replaced (Dir::makeDir). A path with an empty, "." or ".." element
  // fails.
  Result<Place> place(std::string_view rel, bool make = false, int mode = 0755);
  // Closes every directory it holds.
  void clear();

 private:
  const Dir& root_;
  std::vector<std::string> names_;  // of the directories held, from the root down
  std::vector<Dir> dirs_;
};

}  // namespace zelvar::platform
