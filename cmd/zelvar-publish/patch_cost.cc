/*
 * Works out how many bytes a changed file costs to download by doing the launcher's work on local
 * blobs. For each change with an index, the index blob is unpacked and checked, the old content is
 * unpacked to a temporary file and searched for the new blocks, and a plan gives the ranges left
 * to fetch. Whatever stands in the way ends in the whole blob with a reason, not in an error, so
 * one missing blob does not stop the others. The totals are added up after the last change.
 */
#include "cmd/zelvar-publish/patch_cost.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/fetch.h"
#include "cmd/zelvar-publish/index_blobs.h"
#include "internal/base/format.h"
#include "internal/delta/plan.h"
#include "internal/delta/random_reader.h"
#include "internal/delta/search.h"
#include "internal/dist/disk_names.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/dir.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

// The search runs on both cores of a small machine, as a launcher's does.
constexpr int kSearchThreads = 2;

// The decoder writing into a file and hashing what it writes.
class TeeSink {
 public:
  explicit TeeSink(platform::File& out) : out_(out) {}
  Status write(std::span<const char> data) {
    sha_.update(data.data(), data.size());
    size_ += static_cast<int64_t>(data.size());
    return out_.write(data);
  }
  int64_t size() const { return size_; }
  std::string hash() { return platform::hexDigest(sha_.finish()); }

 private:
  platform::File& out_;
  platform::Sha256 sha_;
  int64_t size_ = 0;
};

// Lets gzip::Reader pull its input from a file; the file is borrowed and must outlive the reader.
class FileSource : public gzip::Source {
 public:
  explicit FileSource(platform::File& file) : file_(file) {}
  Result<size_t> read(std::span<char> buf) override { return file_.read(buf); }

 private:
  platform::File& file_;
};

// Unpacks `blob` into `out`, which must then hold `size` bytes of hash text
// `sha256`; reads no further than one byte past that.
Result<bool> unpackTo(platform::File& blob, platform::File& out, int64_t size,
                      const std::string& sha256) {
  FileSource source(blob);
  Result<std::unique_ptr<gzip::Reader>> reader = gzip::Reader::open(source);
  if (!reader) return reader.error();
  TeeSink sink(out);
  std::vector<char> buf(1 << 20);
  while (sink.size() <= size) {
    Result<size_t> n = (*reader)->read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (Status s = sink.write({buf.data(), *n}); !s) return s.error();
  }
  // A short or overlong result fails on its size alone. hash() finishes the digest, so it is
  // called once, after the last write.
  return sink.size() == size && sink.hash() == sha256;
}

// Sets none of the patch figures: bytes is the full size of the new blob, and why tells what ruled
// a patch out.
Download whole(const FileChange& c, std::string why) {
  Download d;
  d.bytes = c.gzSize;
  d.whole = std::move(why);
  return d;
}

}  // namespace

std::vector<std::string> localBlobDirs(const std::vector<std::string>& sources) {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  for (const std::string& where : sources) {
    if (isURL(where)) continue;
    Result<platform::FileInfo> info = platform::statPath(where);
    if (!info) continue;
    if (info->isDir) {
      add(platform::joinPath(where, kBlobDir));
      continue;
    }
    const std::string folder = platform::dirName(where);
    // out/releases/000042.signed leads to out/blobs, beside its folder, while out/manifest.signed
    // leads to out/blobs in its own folder.
    if (platform::baseName(folder) == kReleasesDir) {
      add(platform::joinPath(platform::dirName(folder), kBlobDir));
    } else {
      add(platform::joinPath(folder, kBlobDir));
    }
  }
  return dirs;
}

PatchReckoner::~PatchReckoner() {
  if (!tempDir_.empty()) (void)platform::removeTree(tempDir_);
}

std::optional<platform::File> PatchReckoner::openBlob(const std::string& name) const {
  for (const std::string& path : blobDirs_) {
    Result<platform::Dir> dir = platform::Dir::open(path);
    if (!dir) continue;
    Result<platform::File> file = dir->openRegular(name);
    if (file) return std::move(*file);
  }
  return std::nullopt;
}

Result<std::string> PatchReckoner::tempFile() {
  if (tempDir_.empty()) {
    Result<std::string> dir = platform::makeTempDir("zelvar-publish-diff-");
    if (!dir) return dir.error();
    tempDir_ = *dir;
  }
  // The one name serves every old content: createTruncate empties it for the next change, so the
  // space taken is that of one content, and two reckonings must not overlap.
  return platform::joinPath(tempDir_, "old");
}

// The checks run from cheap to costly: what the entry says, then the index blob, and last the
// unpacking and search of the old content, which may be large.
Download PatchReckoner::reckon(const FileChange& c) {
  if (!c.index) return whole(c, "no index");
  const dist::FileEntry entry{c.path, c.size, c.sha256, c.gzSize, c.index};
  if (!indexSizeFits(*c.index, entry)) return whole(c, "its index is larger than an index may be");
  std::optional<platform::File> indexBlob = openBlob(blobName(c.index->sha256));
  if (!indexBlob) return whole(c, "its index blob is not at hand");
  std::string bytes;
  // One byte above the named size is allowed, so that a longer index shows up as a size mismatch.
  Result<platform::StreamDigest> got = decodeBlob(*indexBlob, c.index->size + 1, &bytes);
  if (!got || got->size != c.index->size || got->sha256 != c.index->sha256) {
    return whole(c, "its index blob does not unpack to the index named");
  }
  delta::Index index;
  if (std::optional<std::string> misfit = indexMisfit(bytes, entry, &index)) {
    return whole(c, "its index does not fit: " + *misfit);
  }

  std::optional<platform::File> oldBlob = openBlob(blobName(c.oldSha256));
  if (!oldBlob) return whole(c, "the old content's blob is not at hand");
  Result<std::string> path = tempFile();
  Result<platform::File> old = path ? platform::createTruncate(*path, 0600) : path.error();
  if (!old) return whole(c, format("the old content cannot be unpacked: %v", old.error()));
  Result<bool> unpacked = unpackTo(*oldBlob, *old, c.oldSize, c.oldSha256);
  if (!unpacked) return whole(c, format("the old content's blob: %v", unpacked.error()));
  if (!*unpacked) return whole(c, "the old content's blob does not unpack to the old content");

  delta::FileReader reader(*old);
  Result<std::vector<int64_t>> found = delta::findBlocks(index, reader, c.oldSize, kSearchThreads);
  if (!found) return whole(c, format("the old content cannot be read: %v", found.error()));
  const delta::Plan plan = delta::makePlan(index, std::move(*found));
  Download d;
  d.indexBytes = c.index->gzSize;
  d.rangeBytes = plan.fetchBytes;
  d.ranges = static_cast<int64_t>(plan.ranges.size());
  d.bytes = d.indexBytes + d.rangeBytes;
  // An index of 10,000 bytes and ranges of 400,000 against a blob of 900,000 count as a patch of
  // 410,000; with ranges of 890,000 the sums are equal and the whole blob wins.
  if (d.bytes >= c.gzSize) return whole(c, "patching would fetch no less");
  d.patched = true;
  return d;
}

void reckonPatches(ReleaseDiff& d, PatchReckoner& reckoner) {
  for (FileChange& c : d.changed) {
    // Changes without an index keep the download they came with.
    if (c.index) c.download = reckoner.reckon(c);
  }
  addUpDownloads(d);
}

}  // namespace zelvar::publish
