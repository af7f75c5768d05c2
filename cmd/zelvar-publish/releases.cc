/*
 * Reads, checks, numbers and stores signed manifests, and plans which blobs may go. A signed
 * manifest is one line of base64 signature, a line feed and the JSON body, and the functions here
 * split it at the first line feed. Reading for comparison or numbering decodes the body without
 * checking the signature; signRelease and checkRelease go through the launcher's verify. Numbers
 * come from two places that may differ: the names in the releases folder and the release field
 * inside the manifests. Removal takes two steps, planGc first and then carryOut with its plan.
 */
#include "cmd/zelvar-publish/releases.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/fetch.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/manifest_json.h"
#include "internal/net/manifest_fetch.h"
#include "internal/platform/fs.h"
#include "internal/platform/http.h"

namespace zelvar::publish {
namespace {

constexpr std::string_view kReleaseSuffix = ".signed";
// Eighteen digits stay below the int64 limit of about 9.2e18, so releaseNumber can add up digits
// without an overflow check.
constexpr int kMaxReleaseDigits = 18;
constexpr int64_t kLastReleaseNumber = 999'999'999'999'999'999;  // kMaxReleaseDigits nines
constexpr std::chrono::seconds kFetchDeadline{60};

// The number of a release copy's name ("000042.signed"), or -1.
int64_t releaseNumber(std::string_view name) {
  if (!name.ends_with(kReleaseSuffix)) return -1;
  const std::string_view digits = name.substr(0, name.size() - kReleaseSuffix.size());
  // Leading zeros count towards the limit; 42.signed and 000042.signed both give 42, and the bare
  // suffix gives -1.
  if (digits.empty() || digits.size() > kMaxReleaseDigits) return -1;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Entry {
  std::string name;
  platform::FileInfo info;
};

// The entries directly inside `dir`, in byte order of name.
std::vector<Entry> listDir(const std::string& dir) {
  std::vector<Entry> entries;
  // The folder itself arrives as "." and is passed over; skipping at each entry keeps the walk
  // from going deeper.
  platform::walk(dir, [&](const platform::WalkEntry& e) {
    if (e.rel == ".") return platform::WalkAction::kContinue;
    entries.push_back({std::string(e.rel), e.info});
    return platform::WalkAction::kSkipDir;
  });
  return entries;
}

Result<std::string> fetchSigned(const std::string& baseURL) {
  const std::string url = withSlash(baseURL) + kManifestFile;
  platform::RequestContext ctx(platform::RequestContext::Clock::now() + kFetchDeadline);
  // One byte past the limit tells a manifest that goes on.
  net::ManifestFetch got = net::fetchManifestBytes(url, ctx, dist::kManifestLimit + 1);
  switch (got.failed) {
    case net::ManifestFetch::Failed::kNothing:
      break;
    case net::ManifestFetch::Failed::kNoResponse:
      return inEnglish(*got.error);
    case net::ManifestFetch::Failed::kStatus:
      return faultf("%s: the server answered %s", url, got.statusText);
    case net::ManifestFetch::Failed::kBodyRead:
      return errorf("%s: %w", url, inEnglish(*got.error));
  }
  if (got.bytes.size() > dist::kManifestLimit) {
    return faultf("%s is longer than the %d bytes that the launcher reads", url,
                  dist::kManifestLimit);
  }
  return std::move(got.bytes);
}

// Accepts a manifest file or the folder that holds one, and follows links, unlike readReleaseFile.
Result<std::string> readLocal(const std::string& where) {
  Result<platform::FileInfo> info = platform::statPath(where);
  if (!info) return info.error();
  const std::string path = info->isDir ? platform::joinPath(where, kManifestFile) : where;
  if (info->isDir) info = platform::statPath(path);
  if (!info) return info.error();
  if (!info->isRegular) return faultf("%s is not a file", path);
  if (info->size > static_cast<int64_t>(dist::kManifestLimit)) {
    return faultf("%s is longer than the %d bytes that the launcher reads", path,
                  dist::kManifestLimit);
  }
  return platform::readFile(path);
}

// The release at `path`, or why it is not one.
Result<dist::Manifest> readReleaseFile(const std::string& path) {
  // lstat does not follow links, so a link is refused as not regular; the size is checked before
  // the content is loaded.
  Result<platform::FileInfo> info = platform::lstatPath(path);
  if (!info) return info.error();
  if (!info->isRegular) return faultf("not a regular file");
  if (info->size > static_cast<int64_t>(dist::kManifestLimit)) {
    return faultf("too long for a manifest");
  }
  Result<std::string> bytes = platform::readFile(path);
  if (!bytes) return bytes.error();
  // With no key the signature stays unchecked: the result tells what the file says, not who signed
  // it.
  return decodeRelease(path, *bytes, nullptr);
}

// Finds the top-level "version" string of a manifest body and stops there.
struct VersionPeek : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, VersionPeek> {
  // 1 inside the top-level object, so a version key in a nested object is passed over.
  int depth = 0;
  bool atVersion = false;
  std::optional<std::string> version;

  // The base class sends numbers, booleans and null here. Clearing atVersion on these and on
  // brackets means that in "version": ["a"] the "a" is not taken for the version.
  bool Default() {
    atVersion = false;
    return true;
  }
  // No deeper than the manifest reader goes: past it, no version is found.
  bool StartObject() { return ++depth <= dist::kMaxJsonNesting && Default(); }
  bool EndObject(rapidjson::SizeType) { return --depth, Default(); }
  bool StartArray() { return ++depth <= dist::kMaxJsonNesting && Default(); }
  bool EndArray(rapidjson::SizeType) { return --depth, Default(); }
  bool Key(const char* text, rapidjson::SizeType size, bool) {
    // The manifest reader takes keys in any letter case.
    atVersion = depth == 1 && equalFoldASCII(std::string_view(text, size), "version");
    return true;
  }
  bool String(const char* text, rapidjson::SizeType size, bool) {
    if (!atVersion) return true;
    version.emplace(text, size);
    // False ends the parse, so the rest of a long file list is not read.
    return false;
  }
};

// The version of the signed manifest `signedBytes`, when it shows before
// the text ends (it may be the start of a longer one).
std::optional<std::string> peekVersion(std::string_view signedBytes) {
  const size_t lineFeed = signedBytes.find('\n');
  if (lineFeed == std::string_view::npos) return std::nullopt;
  // StringStream reads up to a terminating zero, which a string_view does not promise.
  const std::string body(signedBytes.substr(lineFeed + 1));
  VersionPeek peek;
  rapidjson::StringStream in(body.c_str());
  rapidjson::Reader reader;
  // Iterative: no nesting of the text may use up the stack.
  reader.Parse<rapidjson::kParseIterativeFlag>(in, peek);
  // The parse result is not looked at: a text cut short fails to parse, yet a version found before
  // the cut stays valid. A cut inside the version string itself yields none.
  return peek.version;
}

// Up to `limit` bytes from the start of the file `path`.
Result<std::string> readStart(const std::string& path, size_t limit) {
  Result<platform::File> file = platform::openRead(path);
  if (!file) return file.error();
  std::string data(limit, '\0');
  size_t filled = 0;
  // A read may give fewer bytes than asked for, so it repeats until the limit or the end of the
  // file.
  while (filled < limit) {
    Result<size_t> n = file->read({data.data() + filled, limit - filled});
    if (!n) return n.error();
    if (*n == 0) break;
    filled += *n;
  }
  data.resize(filled);
  return data;
}

// The release at `path` when its version is `version`.
std::optional<dist::Manifest> releaseOfVersion(const std::string& path, std::string_view version) {
  // Build writes the version first: a release of another one is told by
  // its first bytes, however many files it lists.
  constexpr size_t kStart = 4096;
  Result<platform::FileInfo> info = platform::lstatPath(path);
  if (!info || !info->isRegular || info->size > static_cast<int64_t>(dist::kManifestLimit)) {
    return std::nullopt;
  }
  Result<std::string> bytes = readStart(path, kStart);
  if (!bytes) return std::nullopt;
  std::optional<std::string> seen = peekVersion(*bytes);
  // The peek can rule a file out but not in. With no version seen, the key may stand further on,
  // so the whole manifest is decoded.
  if (seen && *seen != version) return std::nullopt;
  // A 300-byte manifest is already complete here; one that fills all 4096 bytes may go on and is
  // read again from the start.
  if (bytes->size() == kStart) bytes = readStart(path, dist::kManifestLimit);
  if (!bytes) return std::nullopt;
  Result<dist::Manifest> m = decodeRelease(path, *bytes, nullptr);
  if (!m || m->version != version) return std::nullopt;
  return std::move(*m);
}

// Collects what planGc must keep. A blob left out here counts as unneeded and ends up in the
// removal list, so a new kind of blob in the manifest needs a line here.
void nameBlobs(const dist::Manifest& m, std::set<std::string>& names) {
  for (const dist::FileEntry& f : m.files) {
    names.insert(blobName(f.sha256));
    // An index named by no hash names no blob a launcher could fetch.
    if (f.index && dist::isHash(f.index->sha256)) names.insert(blobName(f.index->sha256));
  }
  if (m.launcher) names.insert(blobName(m.launcher->sha256));
}

}  // namespace

Result<std::string> keepRelease(const std::string& outDir, std::string_view signedBytes) {
  const std::string dir = platform::joinPath(outDir, kReleasesDir);
  if (Status s = makeOwnDir(dir); !s) return s.error();
  // Numbers come from the file names alone: with 000007.signed and 000012.signed there, the next
  // is 000013.signed, and an empty folder starts at 000001. Other names give -1 and lose to the 0.
  int64_t last = 0;
  for (const Entry& e : listDir(dir)) last = std::max(last, releaseNumber(e.name));
  // A longer name would not be read back as a release.
  if (last >= kLastReleaseNumber) return errorf("%s holds no number after %d", dir, last);
  char name[40];
  std::snprintf(name, sizeof name, "%06lld.signed", static_cast<long long>(last + 1));
  const std::string path = platform::joinPath(dir, name);
  if (Status s = replaceFile(path, signedBytes); !s) return s.error();
  return path;
}

// Goes by the release field inside each manifest, not by file names. Files that cannot be read or
// carry no number are passed over, and 0 means none was found, which makes nextRelease start at 1.
int64_t highestRelease(const std::string& outDir) {
  int64_t highest = 0;
  auto weigh = [&](const std::string& path) {
    if (Result<dist::Manifest> m = readReleaseFile(path); m && m->release) {
      highest = std::max(highest, *m->release);
    }
  };
  weigh(platform::joinPath(outDir, kManifestFile));
  const std::string dir = platform::joinPath(outDir, kReleasesDir);
  for (const Entry& e : listDir(dir)) {
    if (releaseNumber(e.name) >= 0) weigh(platform::joinPath(dir, e.name));
  }
  return highest;
}

Result<int64_t> nextRelease(const std::string& outDir) {
  const int64_t highest = highestRelease(outDir);
  if (highest >= kLastReleaseNumber) {
    return faultf("%s holds release number %d: no number is left after it", outDir, highest);
  }
  return highest + 1;
}

// The current manifest comes first, then the copies in name order. A release that stands both as
// manifest.signed and as a copy is listed twice.
std::vector<HeldRelease> releasesOfVersion(const std::string& outDir, std::string_view version) {
  std::vector<HeldRelease> found;
  const std::string current = platform::joinPath(outDir, kManifestFile);
  if (std::optional<dist::Manifest> m = releaseOfVersion(current, version)) {
    found.push_back({kManifestFile, std::move(*m)});
  }
  const std::string dir = platform::joinPath(outDir, kReleasesDir);
  for (const Entry& e : listDir(dir)) {
    if (releaseNumber(e.name) < 0) continue;
    if (std::optional<dist::Manifest> m =
            releaseOfVersion(platform::joinPath(dir, e.name), version)) {
      found.push_back({std::string(kReleasesDir) + "/" + e.name, std::move(*m)});
    }
  }
  return found;
}

// The signature covers the body alone, byte for byte, so the body must not be reformatted after
// signing. The size limit counts the signature line too.
Result<std::string> signRelease(const SigningKey& key, const std::string& body) {
  std::string signedBytes = dist::encodeBase64(key.sign(body)) + "\n" + body;
  if (signedBytes.size() > dist::kManifestLimit) {
    return faultf("the manifest would take %d bytes, more than the launcher reads (%d)",
                  signedBytes.size(), dist::kManifestLimit);
  }
  // Checking with the key's own public half before returning keeps a manifest the launcher would
  // refuse from reaching the caller.
  Result<dist::Manifest> checked = checkRelease(signedBytes, key.publicKey());
  if (!checked) return errorf("the launcher would refuse this manifest: %w", checked.error());
  return signedBytes;
}

int64_t expiryIn(int days) {
  using namespace std::chrono;
  const int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // Widened first, for as a 32-bit int the product overflows from 24,856 days on. 30 days add
  // 2,592,000 seconds.
  return now + int64_t{days} * 86400;
}

Result<std::string> readSignedManifest(const std::string& where) {
  Result<std::string> bytes = isURL(where) ? fetchSigned(where) : readLocal(where);
  if (!bytes) return errorf("%s: %w", where, bytes.error());
  return bytes;
}

// verify alone decides. Past its success return each path ends in an error, and the steps there
// just look for words to explain the refusal.
Result<dist::Manifest> checkRelease(std::string_view signedBytes, const dist::PublicKey& key) {
  Result<dist::Manifest> m = dist::verify(signedBytes, key);
  if (m) return m;
  // Why, found again in the launcher's order, for its words are Russian.
  const size_t lineFeed = signedBytes.find('\n');
  if (lineFeed == std::string_view::npos) return faultf("no signature line: it holds no line feed");
  Result<std::string> signature = dist::decodeBase64(trimSpace(signedBytes.substr(0, lineFeed)));
  if (!signature) return faultf("the signature line is not base64: %w", signature.error());
  if (!signedBy(signedBytes, key)) {
    return faultf("the signature does not verify with this public key");
  }
  m = dist::decodeManifest(signedBytes.substr(lineFeed + 1));
  if (!m) return faultf("the manifest does not decode: %w", m.error());
  if (std::string why = pathRefusal(m->exe); !why.empty()) {
    return faultf("exe %q: %s", m->exe, why);
  }
  for (const dist::FileEntry& f : m->files) {
    if (std::string why = pathRefusal(f.path); !why.empty()) return faultf("%q: %s", f.path, why);
    if (!dist::isHash(f.sha256)) return faultf("%q: its sha256 is not a hash text", f.path);
  }
  if (m->launcher && !dist::isHash(m->launcher->sha256)) {
    return faultf("the launcher's sha256 is not a hash text");
  }
  return faultf("the launcher refuses it");
}

Result<dist::Manifest> decodeRelease(const std::string& where, std::string_view signedBytes,
                                     const dist::PublicKey* key) {
  Result<dist::Manifest> m = faultf("");
  if (key != nullptr) {
    m = checkRelease(signedBytes, *key);
  } else {
    const size_t lf = signedBytes.find('\n');
    if (lf == std::string_view::npos) return faultf("%s: not a signed manifest", where);
    m = dist::decodeManifest(signedBytes.substr(lf + 1));
    if (!m) m = faultf("the manifest does not decode: %w", m.error());
  }
  if (!m) return errorf("%s: %w", where, m.error());
  return m;
}

// Removes nothing itself. If the current manifest or one of the kept releases cannot be read, it
// returns an error instead of a plan, because the blobs that manifest names would look unneeded.
Result<GcPlan> planGc(const std::string& outDir, int keep) {
  GcPlan plan;
  std::set<std::string> named;
  std::vector<std::set<std::string>> namedBy;  // by the current manifest, then each kept release
  const std::string currentPath = platform::joinPath(outDir, kManifestFile);
  Result<dist::Manifest> current = readReleaseFile(currentPath);
  if (!current) {
    return errorf("%s: %w; without the current manifest nothing is removed", currentPath,
                  current.error());
  }
  plan.current = {kManifestFile, current->version};
  nameBlobs(*current, namedBy.emplace_back());

  std::vector<std::pair<int64_t, std::string>> releases;
  const std::string releaseDir = platform::joinPath(outDir, kReleasesDir);
  // Only a missing folder means no releases: one that cannot be listed
  // would hide the releases that keep their blobs.
  if (Result<platform::FileInfo> info = platform::lstatPath(releaseDir); info) {
    if (!info->isDir) {
      return faultf("%s is not a folder (a symbolic link?); nothing is removed", releaseDir);
    }
  } else if (!info.error().is(ErrorKind::kNotFound)) {
    return errorf("%w; nothing is removed", info.error());
  }
  for (const Entry& e : listDir(releaseDir)) {
    if (int64_t n = releaseNumber(e.name); n >= 0) releases.emplace_back(n, e.name);
  }
  // Newest first by number: with 5, 9 and 12 there and keep 2, 12 and 9 are kept. With keep 0 only
  // the current manifest holds blobs back.
  std::sort(releases.rbegin(), releases.rend());
  for (size_t i = 0; i < releases.size() && i < static_cast<size_t>(keep); ++i) {
    const std::string path = platform::joinPath(releaseDir, releases[i].second);
    Result<dist::Manifest> m = readReleaseFile(path);
    if (!m) {
      return errorf(
          "%s is among the %d newest releases but is not a manifest (%w); nothing is "
          "removed",
          path, keep, m.error());
    }
    // Both lists grow together, so that kept[i] belongs to namedBy[i + 1]; the loop at the end
    // relies on it.
    nameBlobs(*m, namedBy.emplace_back());
    plan.kept.push_back({releases[i].second, m->version});
  }
  for (const std::set<std::string>& names : namedBy) named.insert(names.begin(), names.end());

  const std::string blobDir = platform::joinPath(outDir, kBlobDir);
  Result<platform::FileInfo> dir = platform::lstatPath(blobDir);
  if (!dir) return dir.error();
  if (!dir->isDir) {
    return faultf("%s is not a folder (a symbolic link?); nothing is removed", blobDir);
  }
  std::set<std::string> there;
  for (const Entry& e : listDir(blobDir)) {
    const bool isBlob = e.name.size() == 64 + kBlobSuffix.size() && e.name.ends_with(kBlobSuffix) &&
                        dist::isHash(std::string_view(e.name).substr(0, 64));
    if (!isBlob) {
      plan.leftAlone.push_back(e.name + " (not a blob name)");
    } else if (!e.info.isRegular) {
      // A link under a named blob's name is left in place and not added to there, so it counts as
      // missing.
      plan.leftAlone.push_back(e.name +
                               (e.info.isSymlink ? " (a symbolic link)" : " (not a regular file)"));
    } else if (named.contains(e.name)) {
      ++plan.keptBlobs;
      there.insert(e.name);
    } else {
      plan.remove.push_back({e.name, e.info.size});
    }
  }
  for (size_t i = 0; i < namedBy.size(); ++i) {
    GcPlan::Release& r = i == 0 ? plan.current : plan.kept[i - 1];
    r.blobs = static_cast<int64_t>(namedBy[i].size());
    // A blob that two releases name and that is not there counts as missing in both. With 10 names
    // and 9 of them there, blobs is 10 and missing 1.
    for (const std::string& name : namedBy[i]) r.missing += there.contains(name) ? 0 : 1;
  }
  return plan;
}

// Goes on after a failed removal and returns one line for each. The plan is taken as it stands, so
// no release may be added between planGc and this call, or blobs it names could go.
std::vector<std::string> carryOut(const std::string& outDir, const GcPlan& plan) {
  std::vector<std::string> faults;
  const std::string blobDir = platform::joinPath(outDir, kBlobDir);
  for (const GcPlan::Blob& b : plan.remove) {
    if (Status s = platform::removeFile(platform::joinPath(blobDir, b.name)); !s) {
      faults.push_back(format("could not remove %s: %v", b.name, s.error()));
    }
  }
  return faults;
}

}  // namespace zelvar::publish
