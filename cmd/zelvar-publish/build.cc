// `build`: blobs first, the signed manifest last, so that a launcher never
// sees a manifest naming a blob that is not there yet.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

#include "cmd/zelvar-publish/game_tree.h"
#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "internal/dist/dist.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

// The launcher reads no more of manifest.signed than this.
constexpr size_t kMaxSignedManifest = 8 << 20;
constexpr int kBlobLevel = 9;  // compressed once, downloaded many times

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
bool writeFile(JsonWriter& w, const SourceFile& f, int64_t gzSize) {
  w.StartObject();
  w.Key("path");
  // Checked here first: the writer's own check reads past the end of a
  // path that ends inside a sequence.
  const bool ok = isValidUTF8(f.path) &&
                  w.String(f.path.data(), static_cast<rapidjson::SizeType>(f.path.size()));
  w.Key("size");
  w.Int64(f.size);
  w.Key("sha256");
  w.String(f.sha256.data(), static_cast<rapidjson::SizeType>(f.sha256.size()));
  w.Key("gz");
  w.Int64(gzSize);
  w.EndObject();
  return ok;
}

struct Contents {
  std::vector<SourceFile> files;  // in byte order of path
  std::optional<SourceFile> launcher;
};

// The manifest body. `gzSize` maps hash text to blob size; a hash missing
// there is written with the largest size, so the body can be measured before
// any blob exists.
Result<std::string> manifestBody(const BuildOptions& o, const std::string& created,
                                 const Contents& c, const std::map<std::string, int64_t>& gzSize) {
  auto gz = [&](const SourceFile& f) {
    auto it = gzSize.find(f.sha256);
    return it == gzSize.end() ? std::numeric_limits<int64_t>::max() : it->second;
  };
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("version");
  bool ok = w.String(o.version.data(), static_cast<rapidjson::SizeType>(o.version.size()));
  w.Key("created");
  w.String(created.data(), static_cast<rapidjson::SizeType>(created.size()));
  w.Key("exe");
  w.String(o.exe.data(), static_cast<rapidjson::SizeType>(o.exe.size()));
  w.Key("files");
  w.StartArray();
  for (const SourceFile& f : c.files) writeFile(w, f, gz(f));
  w.EndArray();
  if (c.launcher) {
    w.Key("launcher");
    ok = writeFile(w, *c.launcher, gz(*c.launcher)) && ok;
  }
  w.EndObject();
  if (!ok || !w.IsComplete()) {
    return Error("--version, or the name of the --launcher file, is not valid UTF-8");
  }
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

// The signed manifest, checked with the launcher's own Verify.
Result<std::string> signAndCheck(const SigningKey& key, const std::string& body) {
  std::string signedBytes = dist::EncodeBase64(key.sign(body)) + "\n" + body;
  if (signedBytes.size() > kMaxSignedManifest) {
    return errorf("the manifest would take %d bytes, more than the launcher reads (%d)",
                  signedBytes.size(), kMaxSignedManifest);
  }
  Result<dist::Manifest> checked = dist::Verify(signedBytes, key.publicKey());
  if (!checked) return errorf("the launcher would refuse this manifest: %w", checked.error());
  return signedBytes;
}

Status appendToFile(void* file, std::span<const char> data) {
  return static_cast<platform::File*>(file)->write(data);
}

// Compresses `f` into `tmp`, checking that the content still has the hash
// and size it was listed with.
Status compressTo(const SourceFile& f, const std::string& tmp) {
  Result<platform::File> in = platform::openRead(f.osPath);
  if (!in) return in.error();
  Result<platform::File> out = platform::createTruncate(tmp, 0644);
  if (!out) return out.error();
  gzip::Writer gz(appendToFile, &*out, kBlobLevel);
  platform::Sha256 sha;
  std::vector<char> buf(256 * 1024);
  int64_t size = 0;
  for (;;) {
    Result<size_t> n = in->read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    sha.update(buf.data(), *n);
    size += static_cast<int64_t>(*n);
    if (Status s = gz.write({buf.data(), *n}); !s) return s;
  }
  if (Status s = gz.finish(); !s) return s;
  if (Status s = out->close(); !s) return s;
  if (size != f.size || platform::hexDigest(sha.finish()) != f.sha256) {
    return errorf("%s changed while the distribution was being built", f.osPath);
  }
  return {};
}

// Makes OUTDIR/blobs/<hash>.gz for every distinct content that lacks one and
// returns the size of every blob by hash.
Result<std::map<std::string, int64_t>> writeBlobs(const std::string& outDir, const Contents& c,
                                                  BuildReport& report) {
  const std::string blobDir = platform::joinPath(outDir, "blobs");
  if (Status s = platform::makeDirs(blobDir, 0755); !s) return s.error();
  std::vector<const SourceFile*> all;
  for (const SourceFile& f : c.files) all.push_back(&f);
  if (c.launcher) all.push_back(&*c.launcher);

  std::map<std::string, int64_t> gzSize;
  for (const SourceFile* f : all) {
    if (gzSize.contains(f->sha256)) continue;
    const std::string blob = platform::joinPath(blobDir, f->sha256 + ".gz");
    Result<platform::FileInfo> existing = platform::lstatPath(blob);
    if (existing && existing->isRegular) {
      gzSize[f->sha256] = existing->size;
      ++report.blobsKept;
      continue;
    }
    const std::string tmp = blob + ".tmp";
    Status made = compressTo(*f, tmp);
    if (made) made = platform::renameReplace(tmp, blob);
    if (!made) {
      (void)platform::removeFile(tmp);
      return errorf("writing the blob of %s: %w", f->path, made.error());
    }
    Result<platform::FileInfo> written = platform::statPath(blob);
    if (!written) return written.error();
    gzSize[f->sha256] = written->size;
    ++report.blobsWritten;
    report.bytesWritten += written->size;
  }
  return gzSize;
}

Result<Contents> collect(const BuildOptions& o) {
  Contents c;
  Result<std::vector<SourceFile>> files = scanGameDir(o.gameDir);
  if (!files) return files.error();
  c.files = std::move(*files);
  const bool exeListed = std::any_of(c.files.begin(), c.files.end(),
                                     [&](const SourceFile& f) { return f.path == o.exe; });
  if (!exeListed) return errorf("--exe %q is not among the files of %s", o.exe, o.gameDir);
  if (!o.launcherFile.empty()) {
    Result<SourceFile> launcher = scanFile(o.launcherFile);
    if (!launcher) return errorf("--launcher: %w", launcher.error());
    c.launcher = std::move(*launcher);
  }
  return c;
}

}  // namespace

Result<BuildReport> buildDistribution(const BuildOptions& o) {
  if (o.version.empty()) return Error("--version must not be empty");
  Result<SigningKey> key = SigningKey::load(o.keyFile);
  if (!key) return key.error();
  Result<Contents> contents = collect(o);
  if (!contents) return contents.error();
  const std::string created = o.created.empty() ? rfc3339Now() : o.created;

  // Everything the launcher will check is checked before the first write.
  Result<std::string> draft = manifestBody(o, created, *contents, {});
  if (!draft) return draft.error();
  if (Result<std::string> s = signAndCheck(*key, *draft); !s) return s.error();

  BuildReport report;
  report.files = static_cast<int64_t>(contents->files.size());
  Result<std::map<std::string, int64_t>> gzSize = writeBlobs(o.outDir, *contents, report);
  if (!gzSize) return gzSize.error();
  Result<std::string> body = manifestBody(o, created, *contents, *gzSize);
  if (!body) return body.error();
  Result<std::string> signedBytes = signAndCheck(*key, *body);
  if (!signedBytes) return signedBytes.error();

  report.manifestPath = platform::joinPath(o.outDir, "manifest.signed");
  const std::string tmp = report.manifestPath + ".tmp";
  Status written = platform::writeFile(tmp, *signedBytes, 0644);
  if (written) written = platform::renameReplace(tmp, report.manifestPath);
  if (!written) {
    (void)platform::removeFile(tmp);
    return errorf("writing the manifest: %w", written.error());
  }
  return report;
}

}  // namespace zelvar::publish
