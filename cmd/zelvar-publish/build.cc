// `build`: blobs first, the index blobs of large files next, the signed
// manifest last, so that a launcher never sees a manifest naming a blob
// that is not there yet.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/game_tree.h"
#include "cmd/zelvar-publish/guards.h"
#include "cmd/zelvar-publish/index_blobs.h"
#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/dist.h"
#include "internal/dist/keep.h"
#include "internal/dist/utc_time.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"

namespace zelvar::publish {
namespace {

// Stands in for hash texts not known yet, when the manifest is measured
// before the files are read.
const std::string kNoHashYet(64, '0');

std::string rfc3339Now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

using JsonWriter =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// False when the path is not valid UTF-8.
bool writeFile(JsonWriter& w, const SourceFile& f, int64_t gzSize,
               const dist::BlobRef* index = nullptr) {
  w.StartObject();
  w.Key("path");
  // Checked here first: the writer's own check reads past the end of a
  // path that ends inside a sequence.
  const bool ok = isValidUTF8(f.path) &&
                  w.String(f.path.data(), static_cast<rapidjson::SizeType>(f.path.size()));
  w.Key("size");
  w.Int64(f.size);
  w.Key("sha256");
  const std::string& sha = f.sha256.empty() ? kNoHashYet : f.sha256;
  w.String(sha.data(), static_cast<rapidjson::SizeType>(sha.size()));
  w.Key("gz");
  w.Int64(gzSize);
  if (index != nullptr) {
    w.Key("index");
    w.StartObject();
    w.Key("size");
    w.Int64(index->size);
    w.Key("sha256");
    w.String(index->sha256.data(), static_cast<rapidjson::SizeType>(index->sha256.size()));
    w.Key("gz");
    w.Int64(index->gzSize);
    w.EndObject();
  }
  w.EndObject();
  return ok;
}

struct Contents {
  std::vector<SourceFile> files;  // in byte order of path
  std::optional<SourceFile> launcher;
};

// What numbers a manifest and bounds its time.
struct Stamp {
  int64_t release = 0;
  std::optional<int64_t> expires;
};

// What the blobs came to: their sizes and the index blobs, by hash text of
// the content.
struct Written {
  std::map<std::string, int64_t> gzSize;
  std::map<std::string, dist::BlobRef> indexes;
};

// The manifest body. `written` is null before the blobs are written: then
// every blob is written with the largest size, every file that may get an
// index with an index of the largest sizes, and a hash not known yet as
// zeros, so that the body can be measured and checked before any file is
// read.
Result<std::string> manifestBody(const BuildOptions& o, const std::string& created,
                                 const Stamp& stamp, const Contents& c, const Written* written) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  const dist::BlobRef largestIndex{kLargest, kNoHashYet, kLargest};
  auto gz = [&](const SourceFile& f) {
    if (written == nullptr) return kLargest;
    auto it = written->gzSize.find(f.sha256);
    return it == written->gzSize.end() ? kLargest : it->second;
  };
  auto index = [&](const SourceFile& f) -> const dist::BlobRef* {
    if (written == nullptr) return wantsIndex(f.size, o.indexFrom) ? &largestIndex : nullptr;
    auto it = written->indexes.find(f.sha256);
    return it == written->indexes.end() ? nullptr : &it->second;
  };
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("version");
  bool ok = w.String(o.version.data(), static_cast<rapidjson::SizeType>(o.version.size()));
  w.Key("created");
  w.String(created.data(), static_cast<rapidjson::SizeType>(created.size()));
  w.Key("release");
  w.Int64(stamp.release);
  if (stamp.expires) {
    const std::string expires = dist::formatUTCTime(*stamp.expires);
    w.Key("expires");
    w.String(expires.data(), static_cast<rapidjson::SizeType>(expires.size()));
  }
  w.Key("exe");
  w.String(o.exe.data(), static_cast<rapidjson::SizeType>(o.exe.size()));
  // Only when given: a manifest without it is the same bytes as before the
  // key existed.
  if (!o.keep.empty()) {
    w.Key("keep");
    w.StartArray();
    for (const std::string& p : o.keep) {
      ok = isValidUTF8(p) && w.String(p.data(), static_cast<rapidjson::SizeType>(p.size())) && ok;
    }
    w.EndArray();
  }
  w.Key("files");
  w.StartArray();
  for (const SourceFile& f : c.files) writeFile(w, f, gz(f), index(f));
  w.EndArray();
  if (c.launcher) {
    w.Key("launcher");
    ok = writeFile(w, *c.launcher, gz(*c.launcher)) && ok;
  }
  w.EndObject();
  if (!ok || !w.IsComplete()) {
    return faultf("--version, or the name of the --launcher file, is not valid UTF-8");
  }
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

// The blob folder of `outDir`, made when missing, and opened.
Result<platform::Dir> openBlobDir(const std::string& outDir) {
  if (Status s = platform::makeDirs(outDir, 0755); !s) return s.error();
  if (Status s = makeOwnDir(platform::joinPath(outDir, kBlobDir)); !s) return s.error();
  Result<platform::Dir> out = platform::Dir::open(outDir);
  if (!out) return out.error();
  return out->openDir(kBlobDir);
}

// The size of every blob in `blobDir` that is proven to hold its content
// (provenBlobSize), found among `contents` on `jobs` threads; nullopt for
// the others.
Result<std::vector<std::optional<int64_t>>> provenBlobs(
    const platform::Dir& blobDir, const std::vector<const SourceFile*>& contents, int jobs,
    Progress& progress) {
  std::set<std::string> present;
  for (const platform::DirEntry& e : blobDir.list(platform::WalkInfo::kKindOnly)) {
    if (e.info.isRegular) present.insert(e.name);
  }
  std::vector<size_t> order;
  int64_t bytes = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    if (present.contains(blobName(contents[i]->sha256))) {
      order.push_back(i);
      bytes += contents[i]->size;
    }
  }
  std::vector<std::optional<int64_t>> proven(contents.size());
  if (order.empty()) return proven;
  progress.begin("checking", static_cast<int64_t>(order.size()), bytes);
  Status s = forEachParallel(order, jobs, [&](size_t i, int) {
    proven[i] = provenBlobSize(blobDir, blobName(contents[i]->sha256), *contents[i]);
    progress.add(1, contents[i]->size);
    return Status{};
  });
  if (!s) return s.error();
  return proven;
}

// The blob of every distinct content that OUTDIR/blobs lacks, or holds
// unproven, written on `jobs` threads; returns the size of every blob by
// hash.
Result<std::map<std::string, int64_t>> writeAllBlobs(const BuildOptions& o, const Contents& c,
                                                     Progress& progress, BuildReport& report) {
  Result<platform::Dir> blobDir = openBlobDir(o.outDir);
  if (!blobDir) return blobDir.error();
  std::vector<const SourceFile*> contents;
  std::set<std::string> seen;
  for (const SourceFile& f : c.files) {
    if (seen.insert(f.sha256).second) contents.push_back(&f);
  }
  if (c.launcher && seen.insert(c.launcher->sha256).second) contents.push_back(&*c.launcher);
  Result<std::vector<std::optional<int64_t>>> proven =
      provenBlobs(*blobDir, contents, o.jobs, progress);
  if (!proven) return proven.error();

  std::map<std::string, int64_t> gzSize;
  std::vector<BlobJob> work;
  int64_t bytes = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    const SourceFile* f = contents[i];
    if ((*proven)[i]) {
      gzSize[f->sha256] = *(*proven)[i];
      ++report.blobsKept;
      continue;
    }
    work.push_back({f, blobName(f->sha256), 0});
    bytes += f->size;
  }
  progress.begin("compressing", static_cast<int64_t>(work.size()), bytes);
  if (Status s = writeBlobs(*blobDir, work, o.jobs, progress); !s) return s.error();
  for (const BlobJob& job : work) {
    gzSize[job.file->sha256] = job.gzSize;
    ++report.blobsWritten;
    report.bytesWritten += job.gzSize;
  }
  report.bytesCompressed = bytes;
  return gzSize;
}

// The index blob of every distinct content of the game's files that wants
// one (wantsIndex), once its blob is written; returns them by hash text of
// the content.
Result<std::map<std::string, dist::BlobRef>> writeAllIndexes(
    const BuildOptions& o, const Contents& c, const std::map<std::string, int64_t>& gzSize,
    Progress& progress, BuildReport& report) {
  std::vector<IndexJob> work;
  std::set<std::string> seen;
  for (const SourceFile& f : c.files) {
    if (wantsIndex(f.size, o.indexFrom) && seen.insert(f.sha256).second) {
      work.push_back({&f, gzSize.at(f.sha256), std::nullopt});
    }
  }
  std::map<std::string, dist::BlobRef> indexes;
  if (work.empty()) return indexes;
  Result<platform::Dir> blobDir = openBlobDir(o.outDir);
  if (!blobDir) return blobDir.error();
  IndexCounts counts;
  if (Status s = writeIndexBlobs(*blobDir, work, o.jobs, progress, counts); !s) return s.error();
  for (const IndexJob& job : work) {
    if (job.index) indexes[job.file->sha256] = *job.index;
  }
  report.indexesWritten = counts.blobsWritten;
  report.indexesKept = counts.blobsKept;
  report.indexBytesWritten = counts.bytesWritten;
  for (const SourceFile& f : c.files) {
    if (indexes.contains(f.sha256)) {
      ++report.filesIndexed;
    } else if (wantsIndex(f.size, o.indexFrom)) {
      ++report.filesUnindexed;
    }
  }
  return indexes;
}

// The release as its manifest will describe it, blob sizes aside.
dist::Manifest described(const BuildOptions& o, const Contents& c) {
  auto file = [](const SourceFile& f) { return dist::FileEntry{f.path, f.size, f.sha256, 0}; };
  dist::Manifest m{o.version, "", o.exe, {}, std::nullopt, std::nullopt, std::nullopt, o.keep};
  for (const SourceFile& f : c.files) m.files.push_back(file(f));
  if (c.launcher) m.launcher = file(*c.launcher);
  return m;
}

// The --keep patterns, as launchers check them (internal/dist/keep.h).
Status checkKeep(const std::vector<std::string>& patterns) {
  if (patterns.size() > dist::kMaxKeepPatterns) {
    return faultf("--keep given %d times: launchers take at most %d patterns", patterns.size(),
                  dist::kMaxKeepPatterns);
  }
  for (const std::string& p : patterns) {
    if (!isValidUTF8(p) || !dist::checkKeepPattern(p)) {
      return faultf(
          "--keep %q is no pattern launchers take: 1 to %d bytes, names separated by \"/\" "
          "with none empty, \".\" or \"..\", \"**\" only as a whole name, none of "
          "\\ : ? [ ] { } < > \" | or control characters",
          p, dist::kMaxKeepPatternBytes);
    }
  }
  return {};
}

// What a launcher's prune would keep of `lowerPath`, a file the release
// lists, by `kept`: the file, or a folder on its way, which it never
// enters.
bool keptOnTheWay(const dist::KeepList& kept, const std::string& lowerPath) {
  for (size_t slash = lowerPath.find('/'); slash != std::string::npos;
       slash = lowerPath.find('/', slash + 1)) {
    if (kept.keeps(std::string_view(lowerPath).substr(0, slash))) return true;
  }
  return kept.keeps(lowerPath);
}

// A line for each of `patterns` that matches files of `files`: a file the
// release lists is the release's, so launchers put its copy in place of
// the player's whatever the pattern says. The publisher who wrote the
// pattern most likely meant the player's copy to stay.
std::vector<std::string> keepWarnings(const std::vector<std::string>& patterns,
                                      const std::vector<SourceFile>& files) {
  constexpr size_t kShown = 3;
  std::vector<std::string> lower;
  lower.reserve(files.size());
  for (const SourceFile& f : files) lower.push_back(toLower(f.path));
  std::vector<std::string> warnings;
  for (const std::string& p : patterns) {
    const dist::KeepList kept({p});
    std::vector<std::string_view> matched;
    for (size_t i = 0; i < files.size(); ++i) {
      if (keptOnTheWay(kept, lower[i])) matched.push_back(files[i].path);
    }
    if (matched.empty()) continue;
    std::string shown;
    for (size_t i = 0; i < std::min(matched.size(), kShown); ++i) {
      shown += (i == 0 ? "" : ", ") + quote(matched[i]);
    }
    if (matched.size() > kShown) shown += ", ...";
    warnings.push_back(format(
        "--keep %q matches %s that the release lists (%s): launchers install the release's copy "
        "there all the same, over the player's",
        p, plural(static_cast<int64_t>(matched.size()), "file"), shown));
  }
  return warnings;
}

Result<Contents> collect(const BuildOptions& o) {
  Contents c;
  Result<std::vector<SourceFile>> files = scanGameDir(o.gameDir);
  if (!files) return files.error();
  c.files = std::move(*files);
  const bool exeListed = std::any_of(c.files.begin(), c.files.end(),
                                     [&](const SourceFile& f) { return f.path == o.exe; });
  if (!exeListed) return faultf("--exe %q is not among the files of %s", o.exe, o.gameDir);
  if (!o.launcherFile.empty()) {
    Result<SourceFile> launcher = scanFile(o.launcherFile);
    if (!launcher) return errorf("--launcher: %w", launcher.error());
    c.launcher = std::move(*launcher);
  }
  return c;
}

}  // namespace

Result<BuildReport> buildDistribution(const BuildOptions& o) {
  const auto started = std::chrono::steady_clock::now();
  if (o.version.empty()) return faultf("--version must not be empty");
  if (Status s = checkKeep(o.keep); !s) return s.error();
  Result<SigningKey> key = SigningKey::load(o.keyFile);
  if (!key) return key.error();
  if (Status s = checkFolders(o.outDir, o.gameDir, o.keyFile); !s) return s.error();
  if (Status s = checkSigner(o.outDir, key->publicKey(), o.keyFile, o.newKey); !s) {
    return s.error();
  }
  const std::vector<HeldRelease> sameVersion =
      o.force ? std::vector<HeldRelease>{} : releasesOfVersion(o.outDir, o.version);
  Result<Contents> contents = collect(o);
  if (!contents) return contents.error();
  const std::string created = o.created.empty() ? rfc3339Now() : o.created;
  Result<int64_t> release = nextRelease(o.outDir);
  if (!release) return release.error();
  Stamp stamp{*release, std::nullopt};
  if (o.expiresInDays > 0) stamp.expires = expiryIn(o.expiresInDays);

  // Everything the launcher will check is checked before the first read of
  // a file, and again once the hashes are known, before the first write.
  Result<std::string> draft = manifestBody(o, created, stamp, *contents, nullptr);
  if (!draft) return draft.error();
  if (Result<std::string> s = signRelease(*key, *draft); !s) return s.error();

  BuildReport report;
  report.files = static_cast<int64_t>(contents->files.size());
  Progress progress(o.progress);
  std::vector<SourceFile*> toHash;
  for (SourceFile& f : contents->files) toHash.push_back(&f);
  if (contents->launcher) toHash.push_back(&*contents->launcher);
  for (const SourceFile* f : toHash) report.bytesRead += f->size;
  progress.begin("hashing", static_cast<int64_t>(toHash.size()), report.bytesRead);
  if (Status s = hashFiles(toHash, o.jobs, progress); !s) return s.error();
  if (Status s = checkKeyNotAmong({toHash.begin(), toHash.end()}, *key, o.keyFile); !s) {
    return s.error();
  }
  report.bytesRead = 0;
  for (const SourceFile* f : toHash) report.bytesRead += f->size;
  draft = manifestBody(o, created, stamp, *contents, nullptr);
  if (!draft) return draft.error();
  if (Result<std::string> s = signRelease(*key, *draft); !s) return s.error();
  if (Status s = checkVersion(sameVersion, described(o, *contents)); !s) return s.error();

  Result<std::map<std::string, int64_t>> gzSize = writeAllBlobs(o, *contents, progress, report);
  Result<std::map<std::string, dist::BlobRef>> indexes =
      gzSize ? writeAllIndexes(o, *contents, *gzSize, progress, report) : gzSize.error();
  progress.finish();
  if (!indexes) return indexes.error();
  const Written written{std::move(*gzSize), std::move(*indexes)};
  Result<std::string> body = manifestBody(o, created, stamp, *contents, &written);
  if (!body) return body.error();
  Result<std::string> signedBytes = signRelease(*key, *body);
  if (!signedBytes) return signedBytes.error();

  Result<std::string> copy = keepRelease(o.outDir, *signedBytes);
  if (!copy) return errorf("keeping a copy of the manifest: %w", copy.error());
  report.releasePath = *copy;
  report.release = stamp.release;
  report.expires = stamp.expires;
  report.keepWarnings = keepWarnings(o.keep, contents->files);
  report.manifestPath = platform::joinPath(o.outDir, kManifestFile);
  if (Status s = replaceFile(report.manifestPath, *signedBytes); !s) {
    return errorf("writing the manifest: %w", s.error());
  }
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace zelvar::publish
