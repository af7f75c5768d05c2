// `verify`: the distribution as a launcher would find it, in a folder or
// on the server that players fetch it from.
#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/fetch.h"
#include "cmd/zelvar-publish/index_blobs.h"
#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"
#include "internal/dist/utc_time.h"
#include "internal/net/watchdog.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

// What names a blob: a file entry, as the blob of its content or of its
// index.
struct Listed {
  const dist::FileEntry* entry;
  bool index = false;  // the blob of entry->index
  int64_t size() const { return index ? entry->index->size : entry->size; }
  int64_t gzSize() const { return index ? entry->index->gzSize : entry->gzSize; }
  // "\"data/a.pak\"", "the index of \"data/a.pak\""
  std::string what() const {
    return index ? format("the index of %q", entry->path) : format("%q", entry->path);
  }
};

// One blob and what names it.
struct Named {
  std::string hash;
  std::vector<Listed> listed;
  int64_t gzSize() const { return listed.front().gzSize(); }
  std::string blob() const {
    return format("%s %s (for %q)", listed.front().index ? "index blob" : "blob", hash,
                  listed.front().entry->path);
  }
  // Whether its content must be held to be read as an index: only when
  // every index that names it is as small as an index may be, so that a
  // manifest that claims more costs no memory.
  bool keepsContent() const {
    bool any = false;
    for (const Listed& l : listed) {
      if (!l.index) continue;
      if (!indexSizeFits(*l.entry->index, *l.entry)) return false;
      any = true;
    }
    return any;
  }
};

// Entries that share a content share a blob, which is checked once; so do
// indexes, and an index that is the content of a file.
std::vector<Named> byHash(const dist::Manifest& m) {
  std::map<std::string, std::vector<Listed>> hashes;
  for (const dist::FileEntry& f : m.files) {
    hashes[f.sha256].push_back({&f});
    if (f.index) hashes[f.index->sha256].push_back({&f, true});
  }
  if (m.launcher) hashes[m.launcher->sha256].push_back({&*m.launcher});
  std::vector<Named> out;
  for (auto& [hash, listed] : hashes) {
    // A blob named as a file's content first: its faults are told as such.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return !a.index && b.index; });
    out.push_back({hash, std::move(listed)});
  }
  return out;
}

// The faults of the indexes that name `n`, whose content, `content`, has
// the hash text they give it: an index too large for its file's blob, one
// that does not parse, or one that describes another content or blob.
void checkIndexes(const Named& n, const std::string* content, std::vector<std::string>& faults) {
  for (const Listed& l : n.listed) {
    if (!l.index) continue;
    const dist::FileEntry& f = *l.entry;
    if (!indexSizeFits(*f.index, f)) {
      faults.push_back(
          format("index blob %s: %s is listed with %s, more than the 1 %% of its file's blob (%s) "
                 "that an index takes",
                 n.hash, l.what(), plural(f.index->size, "byte"), plural(f.gzSize, "byte")));
      continue;
    }
    if (content == nullptr) continue;
    if (std::optional<std::string> misfit = indexMisfit(*content, f)) {
      faults.push_back(format("index blob %s does not fit %q: %s", n.hash, f.path, *misfit));
    }
  }
}

// The faults of what a blob unpacked to, and of its length, `length`.
// `cut`: decoding stopped one byte past the largest size listed, so that
// the content is longer than that and the length is not known. `content`:
// what it unpacked to, when kept.
void checkContent(const Named& n, int64_t length, const platform::StreamDigest& got, bool cut,
                  const std::string* content, std::vector<std::string>& faults) {
  const bool sameHash = !cut && got.sha256 == n.hash;
  if (!cut && !sameHash) {
    faults.push_back(format("%s decompresses to content with SHA-256 %s", n.blob(), got.sha256));
  }
  const char* kind = n.listed.front().index ? "index blob" : "blob";
  bool sizesRight = true;
  for (const Listed& l : n.listed) {
    if (got.size != l.size()) {
      sizesRight = false;
      faults.push_back(format("%s %s decompresses to %s%s, but %s is listed with %d", kind, n.hash,
                              cut ? "more than " : "",
                              plural(cut ? got.size - 1 : got.size, "byte"), l.what(), l.size()));
    }
    if (!cut && length != l.gzSize()) {
      faults.push_back(format("%s %s is %s, but %s gives its blob %s", kind, n.hash,
                              plural(length, "byte"), l.what(), plural(l.gzSize(), "byte")));
    }
  }
  // An index is read only once it is the content its entry names.
  checkIndexes(n, sameHash && sizesRight ? content : nullptr, faults);
}

// The largest size that names `n`, and one byte past it, which tells a
// blob that holds more.
int64_t largestSize(const Named& n) {
  int64_t size = 0;
  for (const Listed& l : n.listed) size = std::max(size, l.size());
  return size;
}
int64_t decodeLimit(int64_t size) {
  return size < std::numeric_limits<int64_t>::max() ? size + 1 : size;
}

// A blob in the folder `blobDir`.
std::vector<std::string> checkFile(const std::string& blobDir, const Named& n) {
  std::vector<std::string> faults;
  Result<platform::File> file = platform::openRead(platform::joinPath(blobDir, blobName(n.hash)));
  Result<platform::FileInfo> info = file ? file->stat() : file.error();
  std::string content;
  std::string* kept = n.keepsContent() ? &content : nullptr;
  // Decoded to its end unless its content is kept.
  const int64_t limit =
      kept != nullptr ? decodeLimit(largestSize(n)) : std::numeric_limits<int64_t>::max();
  Result<platform::StreamDigest> got = info ? decodeBlob(*file, limit, kept) : info.error();
  if (!got) {
    if (got.error().is(ErrorKind::kNotFound)) {
      faults.push_back(n.blob() + " is missing");
    } else {
      faults.push_back(format("%s is unreadable: %v", n.blob(), got.error()));
    }
    return faults;
  }
  const bool cut = kept != nullptr && got->size == limit && limit > largestSize(n);
  checkContent(n, info->size, *got, cut, kept, faults);
  return faults;
}

// The body of a blob response as the decoder pulls it: counted, bounded as
// a launcher bounds it (dist::compressedLimit), and telling the stall watchdog of
// every arrival.
class BodySource : public gzip::Source {
 public:
  BodySource(platform::HttpBody& body, int64_t limit, net::TransferMeter& meter)
      : body_(body), limit_(limit), meter_(meter) {}
  Result<size_t> read(std::span<char> buf) override {
    if (length > limit_) {
      return faultf("it goes on past the %s that a launcher reads of it", plural(limit_, "byte"));
    }
    const uint64_t room = static_cast<uint64_t>(limit_ - length) + 1;
    if (buf.size() > room) buf = buf.first(static_cast<size_t>(room));
    Result<size_t> n = body_.read(buf);
    if (n) {
      length += static_cast<int64_t>(*n);
      meter_.received(static_cast<int64_t>(*n));
    }
    return n;
  }
  int64_t length = 0;

 private:
  platform::HttpBody& body_;
  const int64_t limit_;
  net::TransferMeter& meter_;
};

// A blob under the base URL `base`, asked for as a launcher asks for a
// whole one. A request that gets no answer is an error; whatever answer
// comes is judged.
Result<std::vector<std::string>> checkServed(const std::string& base, const Named& n) {
  std::vector<std::string> faults;
  const std::string url = base + blobPath(n.hash);
  platform::RequestContext ctx;
  net::TransferMeter meter;
  // A launcher's own limit for a blob response without a byte.
  const net::StallLimits limits;
  net::StallWatchdog watchdog(ctx, meter, limits);
  // Asked for by name, so that the client hands on what the server sends
  // as it is, encoding included, and does not take a layer off itself.
  Result<platform::HttpResponse> r = httpGet(url, {{"Accept-Encoding", "gzip"}}, ctx);
  if (!r) return r.error();
  if (r->status != 200) {
    faults.push_back(format("%s: the server answered %s", n.blob(), r->statusText));
    return faults;
  }
  if (const std::string* encoding = platform::findHeader(r->headers, "Content-Encoding");
      encoding != nullptr && !equalFoldASCII(trimSpace(*encoding), "identity")) {
    faults.push_back(format(
        "%s comes with Content-Encoding: %s; HTTP clients take that layer off, and launchers "
        "then find no blob: serve blobs without Content-Encoding",
        n.blob(), *encoding));
    return faults;
  }
  const int64_t size = largestSize(n);
  const int64_t limit = decodeLimit(size);
  BodySource body(*r->body, dist::compressedLimit(size), meter);
  std::string content;
  std::string* kept = n.keepsContent() ? &content : nullptr;
  Result<platform::StreamDigest> got = decodeStream(body, limit, kept);
  if (!got) {
    if (ctx.done()) {
      faults.push_back(
          format("%s: the server sent nothing for %d s", n.blob(), limits.stall.count() / 1000));
    } else {
      faults.push_back(format("%s does not unpack: %v (%s read; the manifest gives it %s)",
                              n.blob(), got.error(), plural(body.length, "byte"),
                              plural(n.gzSize(), "byte")));
    }
    return faults;
  }
  checkContent(n, body.length, *got, got->size == limit && limit > size, kept, faults);
  return faults;
}

// The signed manifest of `where` and what the launcher makes of it.
Result<dist::Manifest> readManifest(const dist::PublicKey& key, const std::string& where) {
  if (isURL(where)) {
    Result<std::string> bytes = readSignedManifest(where);
    if (!bytes) return bytes.error();
    Result<dist::Manifest> m = checkRelease(*bytes, key);
    if (!m)
      return errorf("the launcher refuses %smanifest.signed: %w", withSlash(where), m.error());
    return m;
  }
  const std::string path = platform::joinPath(where, kManifestFile);
  Result<std::string> bytes = platform::readFile(path);
  if (!bytes) return errorf("reading the manifest: %w", bytes.error());
  if (bytes->size() > dist::kManifestLimit) {
    return faultf("%s is larger than the 8 MiB that the launcher reads", path);
  }
  Result<dist::Manifest> m = checkRelease(*bytes, key);
  if (!m) return errorf("the launcher refuses %s: %w", path, m.error());
  return m;
}

}  // namespace

Result<std::vector<std::string>> verifyDistribution(std::string_view publicKey,
                                                    const std::string& where, int jobs,
                                                    const ProgressOutput& progressOutput,
                                                    dist::Manifest* manifest) {
  Result<dist::PublicKey> key = dist::parsePublicKey(publicKey);
  if (!key) return faultf("--public-key is not 32 bytes of padded base64");
  Result<dist::Manifest> m = readManifest(*key, where);
  if (!m) return m.error();
  if (manifest != nullptr) *manifest = *m;

  const std::vector<Named> blobs = byHash(*m);
  std::vector<std::vector<std::string>> found(blobs.size());
  std::vector<size_t> order;
  int64_t bytes = 0;
  for (size_t i = 0; i < blobs.size(); ++i) {
    order.push_back(i);
    // A manifest may state any size: the total only shows progress.
    const int64_t add = std::max<int64_t>(blobs[i].gzSize(), 0);
    const int64_t most = std::numeric_limits<int64_t>::max();
    bytes = add > most - bytes ? most : bytes + add;
  }
  const bool served = isURL(where);
  const std::string base = withSlash(where);
  const std::string blobDir = platform::joinPath(where, kBlobDir);
  Progress progress(progressOutput);
  progress.begin(served ? "fetching" : "checking", static_cast<int64_t>(blobs.size()), bytes);
  Status s = forEachParallel(order, jobs, [&](size_t i, int) -> Status {
    if (served) {
      Result<std::vector<std::string>> faults = checkServed(base, blobs[i]);
      if (!faults) return errorf("%s: %w", blobs[i].blob(), faults.error());
      found[i] = std::move(*faults);
    } else {
      found[i] = checkFile(blobDir, blobs[i]);
    }
    progress.add(1, blobs[i].gzSize());
    return Status{};
  });
  progress.finish();
  if (!s) return s.error();
  std::vector<std::string> faults;
  if (m->expires && *m->expires <= expiryIn(0)) {
    faults.push_back(
        format("the manifest expired at %s: launchers refuse it (zelvar-publish "
               "resign signs it again with a later expiry)",
               dist::formatUTCTime(*m->expires)));
  }
  for (std::vector<std::string>& f : found) faults.insert(faults.end(), f.begin(), f.end());
  return faults;
}

}  // namespace zelvar::publish
