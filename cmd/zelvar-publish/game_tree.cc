/*
 * Turns a directory into a sorted list of SourceFile records, and later opens and hashes those
 * files while checking that they are still the ones listed. The scan notes each file's size and
 * id; SourceReader::open compares both with the file it opened, and hashSource then compares the
 * number of bytes read. The records of one scan share one open root folder, which lives as long as
 * any of them. hashFiles works on records that a scan has made and fills in their hash text in
 * place.
 */
#include "cmd/zelvar-publish/game_tree.h"

#include <algorithm>

#include "cmd/zelvar-publish/progress.h"
#include "cmd/zelvar-publish/windows_names.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"
#include "internal/dist/dist.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

// Limits the lines printed, not the problems gathered: with 23 problems the error shows 20 and
// ends in "... and 3 more".
constexpr size_t kMaxListed = 20;
constexpr int64_t kLargeFile = 1 << 20;

// Why players could not take the entry at `path` (its last element
// `name`), or "".
std::string refusal(const std::string& path, std::string_view name,
                    const platform::FileInfo& info) {
  // Tested first, so that someone publishing an installed game reads what to do about it and not a
  // complaint about a single name. For "a/b/c" `top` is "a"; without a slash it is the whole path.
  if (dist::isReserved(path)) {
    const std::string top = path.substr(0, path.find('/'));
    return format(
        "%q belongs to the launcher (its state file or download area): this looks like an "
        "installed game, so publish from a clean copy of the game's files",
        top);
  }
  if (!isValidUTF8(path)) return format("%q: the name is not valid UTF-8", path);
  if (std::string why = pathRefusal(path); !why.empty()) {
    return format("%q: the launcher refuses this path (%s)", path, why);
  }
  // The last element is enough here: the folders above it passed this same test before scanDir
  // went into them.
  if (std::string rule = windowsNameRule(name); !rule.empty()) {
    return format("%q: Windows cannot hold this name (%s)", path, rule);
  }
  if (info.isSymlink) {
    return format("%q is a symbolic link; only regular files can be published", path);
  }
  if (!info.isRegular && !info.isDir) return format("%q is not a regular file", path);
  return "";
}

// Gathered over the whole recursion. Problems are collected and not returned at the first one, so
// that a single run can report them together.
struct Scan {
  std::shared_ptr<const platform::Dir> root;
  std::vector<SourceFile> files;
  std::vector<std::string> problems;
};

// Lists the folder `dir`, whose path below the root is `prefix` ("" or
// ending in "/"), and the folders below it, one open at each level.
void scanDir(const platform::Dir& dir, const std::string& prefix, Scan& scan) {
  for (const platform::DirEntry& e : dir.list(platform::WalkInfo::kFull)) {
    const std::string path = prefix + e.name;
    if (std::string why = refusal(path, e.name, e.info); !why.empty()) {
      scan.problems.push_back(std::move(why));
      // A refused folder is not entered, so it gives one problem and nothing below it is looked
      // at.
      continue;
    }
    if (e.info.isDir) {
      Result<platform::Dir> sub = dir.openDir(e.name);
      if (!sub) {
        scan.problems.push_back(format("%q cannot be read: %v", path, sub.error()));
        continue;
      }
      scanDir(*sub, path + "/", scan);
      continue;
    }
    // The size comes from the listing and the id from a second look by name; SourceReader::open
    // later holds the opened file against both.
    Result<platform::FileId> id = dir.idOf(e.name);
    if (!id) {
      scan.problems.push_back(format("%q cannot be read: %v", path, id.error()));
      continue;
    }
    scan.files.push_back({scan.root, path, e.info.size, *id, ""});
  }
}

// Entries that scanDir refused are not in `files` and so are not compared. The views point into
// the paths of `files`, which must stay unchanged while they are in use.
void addTwins(const std::vector<SourceFile>& files, std::vector<std::string>& problems) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const SourceFile& f : files) paths.emplace_back(f.path);
  for (const WindowsTwin& t : windowsTwins(paths)) {
    if (t.otherIsFolder) {
      problems.push_back(format(
          "%q and the folder %q differ only in letter case, which Windows does not tell apart",
          std::string(t.path), std::string(t.other)));
    } else {
      problems.push_back(
          format("%q and %q differ only in letter case, which Windows does not "
                 "tell apart",
                 std::string(t.other), std::string(t.path)));
    }
  }
}

// Reads `f` through `in` and sets its hash text.
Status hashSource(SourceFile& f, platform::File& in, Progress& progress) {
  // One byte past the size tells a file that grew; no further, however
  // much it grew.
  int64_t left = f.size + 1;
  // For a listed size of 10, `left` starts at 11. An unchanged file ends with 1 left over; one
  // that has grown to 500 gives 11 bytes and then the 0 that ends the stream, so the size check
  // below fails. A file that has shrunk ends early and fails the same check.
  Result<platform::StreamDigest> read = platform::hashStream(
      [&](std::span<char> buf) -> Result<size_t> {
        if (left <= 0) return size_t{0};
        Result<size_t> n = in.read(buf.first(
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left))));
        if (n) left -= static_cast<int64_t>(*n);
        return n;
      },
      [&progress](size_t n) { progress.add(0, static_cast<int64_t>(n)); });
  if (!read) return errorf("reading %s: %w", f.osPath(), read.error());
  if (read->size != f.size) return changedError(f);
  // The file is counted only once its size has proved right, whereas its bytes were counted as
  // they were read.
  progress.add(1, 0);
  f.sha256 = std::move(read->sha256);
  return {};
}

}  // namespace

std::string SourceFile::osPath() const { return root->pathOf(platform::fromSlash(path)); }

Error changedError(const SourceFile& f) {
  return errorf("%s changed while the distribution was being built", f.osPath());
}

Result<std::vector<SourceFile>> scanGameDir(const std::string& gameDir) {
  Result<platform::FileInfo> info = platform::lstatPath(gameDir);
  if (!info) return errorf("game directory: %w", info.error());
  if (!info->isDir) return faultf("%s is not a directory", gameDir);
  Result<platform::Dir> root = platform::Dir::open(gameDir);
  if (!root) return errorf("game directory: %w", root.error());

  Scan scan;
  // The root moves into shared storage before the scan starts, because each SourceFile made on the
  // way takes a reference to it.
  scan.root = std::make_shared<const platform::Dir>(std::move(*root));
  scanDir(*scan.root, "", scan);
  // Listed folder by folder, "a/b" came before "a-c".
  std::sort(scan.files.begin(), scan.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  addTwins(scan.files, scan.problems);
  if (!scan.problems.empty()) {
    std::string text = "the game directory cannot be published as it is:";
    for (size_t i = 0; i < scan.problems.size() && i < kMaxListed; ++i) {
      text += "\n  " + scan.problems[i];
    }
    if (scan.problems.size() > kMaxListed) {
      text += format("\n  ... and %d more", scan.problems.size() - kMaxListed);
    }
    return Error(text, ErrorKind::kFault);
  }
  // Folders are not recorded, so a directory that holds nothing but empty folders ends here too.
  if (scan.files.empty()) return faultf("%s holds no files", gameDir);
  // A member of a local is not moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(scan.files);
}

// The containing folder becomes the root and the base name the path, so osPath and SourceReader
// treat this file just like one from scanGameDir.
Result<SourceFile> scanFile(const std::string& osPath) {
  const std::string name = platform::baseName(osPath);
  Result<platform::Dir> dir = platform::Dir::open(platform::dirName(osPath));
  if (!dir) return dir.error();
  Result<platform::FileInfo> info = dir->stat(name);
  if (!info) return info.error();
  if (!info->isRegular) return faultf("%s is not a regular file", osPath);
  Result<platform::FileId> id = dir->idOf(name);
  if (!id) return id.error();
  return SourceFile{std::make_shared<const platform::Dir>(std::move(*dir)), name, info->size, *id,
                    ""};
}

Result<platform::File> SourceReader::open(const SourceFile& f) {
  // Roots are told apart by address alone and the reader holds no reference, so the records must
  // keep their root alive while the reader is in use. A file with another root drops the chain
  // built so far.
  if (root_ != f.root.get()) {
    chain_.emplace(*f.root);
    root_ = f.root.get();
  }
  Result<platform::DirChain::Place> place = chain_->place(f.path);
  if (!place) return errorf("reading %s: %w", f.osPath(), place.error());
  Result<platform::File> in = place->dir->openRegular(place->name);
  if (!in) {
    // Gone, or something other than a file in its place: a link, a folder.
    Result<platform::FileInfo> now = place->dir->stat(place->name);
    // A regular file that is still there means that opening it failed for a reason of its own, and
    // that error is passed on.
    if (!now || !now->isRegular) return changedError(f);
    return errorf("reading %s: %w", f.osPath(), in.error());
  }
  Result<platform::FileId> id = in->id();
  Result<platform::FileInfo> info = in->stat();
  if (!id || !info) return errorf("reading %s: %w", f.osPath(), (id ? info.error() : id.error()));
  // Another id means that the file was replaced, even by one of equal size; another size under the
  // same id means that it was rewritten in place.
  if (*id != f.id || info->size != f.size) return changedError(f);
  return in;
}

// Sizes of 5 bytes, 3 MiB, 7 bytes and 9 MiB give the indices 3, 1, 0, 2.
std::vector<size_t> readingOrder(const std::vector<int64_t>& sizes) {
  return largestFirst(sizes, kLargeFile);
}

Status hashFiles(const std::vector<SourceFile*>& files, int jobs, Progress& progress) {
  std::vector<int64_t> sizes;
  sizes.reserve(files.size());
  for (const SourceFile* f : files) sizes.push_back(f->size);
  // One reader for each thread, picked by thread number, so readers need no lock; there is at
  // least one even when `jobs` is 0 or negative. Each task writes only to its own file's record,
  // so `files` must not hold the same pointer twice.
  std::vector<SourceReader> readers(static_cast<size_t>(std::max(jobs, 1)));
  return forEachParallel(readingOrder(sizes), jobs, [&](size_t i, int thread) -> Status {
    Result<platform::File> in = readers[static_cast<size_t>(thread)].open(*files[i]);
    if (!in) return in.error();
    return hashSource(*files[i], *in, progress);
  });
}

}  // namespace zelvar::publish
