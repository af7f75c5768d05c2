#include "cmd/zelvar-publish/releases.h"

#include <chrono>
#include <cstdio>
#include <set>

#include "cmd/zelvar-launcher/http_client.h"
#include "cmd/zelvar-publish/blobs.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/manifest_json.h"
#include "internal/platform/fs.h"
#include "internal/platform/http.h"

namespace zelvar::publish {
namespace {

constexpr std::string_view kReleaseSuffix = ".signed";
constexpr int kMaxReleaseDigits = 18;
constexpr int64_t kLastReleaseNumber = 999'999'999'999'999'999;  // kMaxReleaseDigits nines
constexpr std::chrono::seconds kFetchDeadline{60};

// The number of a release copy's name ("000042.signed"), or -1.
int64_t releaseNumber(std::string_view name) {
  if (!name.ends_with(kReleaseSuffix)) return -1;
  const std::string_view digits = name.substr(0, name.size() - kReleaseSuffix.size());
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
  platform::walk(dir, [&](const platform::WalkEntry& e) {
    if (e.rel == ".") return platform::WalkAction::kContinue;
    entries.push_back({std::string(e.rel), e.info});
    return platform::WalkAction::kSkipDir;
  });
  return entries;
}

bool isURL(std::string_view where) {
  return startsWithFoldASCII(where, "http://") || startsWithFoldASCII(where, "https://");
}

Result<std::string> fetchSigned(const std::string& baseURL) {
  const std::string url = baseURL + (baseURL.ends_with("/") ? "" : "/") + "manifest.signed";
  platform::RequestContext ctx(platform::RequestContext::Clock::now() + kFetchDeadline);
  Result<platform::HttpResponse> resp =
      sharedHttpClient().get(url, {{"Cache-Control", "no-cache"}}, ctx);
  if (!resp) return resp.error();
  if (resp->status != 200) return errorf("%s: the server answered %s", url, resp->statusText);
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= dist::kManifestLimit) {
    Result<size_t> n = resp->body->read(buf);
    if (!n) return errorf("%s: %w", url, n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
  return errorf("%s is longer than the %d bytes that the launcher reads", url,
                dist::kManifestLimit);
}

Result<std::string> readLocal(const std::string& where) {
  Result<platform::FileInfo> info = platform::statPath(where);
  if (!info) return info.error();
  const std::string path = info->isDir ? platform::joinPath(where, "manifest.signed") : where;
  if (info->isDir) info = platform::statPath(path);
  if (!info) return info.error();
  if (!info->isRegular) return errorf("%s is not a file", path);
  if (info->size > static_cast<int64_t>(dist::kManifestLimit)) {
    return errorf("%s is longer than the %d bytes that the launcher reads", path,
                  dist::kManifestLimit);
  }
  return platform::readFile(path);
}

// The release at `path`, or why it is not one.
Result<dist::Manifest> readReleaseFile(const std::string& path) {
  Result<platform::FileInfo> info = platform::lstatPath(path);
  if (!info) return info.error();
  if (!info->isRegular) return Error("not a regular file");
  if (info->size > static_cast<int64_t>(dist::kManifestLimit)) {
    return Error("too long for a manifest");
  }
  Result<std::string> bytes = platform::readFile(path);
  if (!bytes) return bytes.error();
  return decodeRelease(path, *bytes, nullptr);
}

void nameBlobs(const dist::Manifest& m, std::set<std::string>& names) {
  for (const dist::File& f : m.files) names.insert(f.sha256 + ".gz");
  if (m.launcher) names.insert(m.launcher->sha256 + ".gz");
}

}  // namespace

Result<std::string> keepRelease(const std::string& outDir, std::string_view signedBytes) {
  const std::string dir = platform::joinPath(outDir, kReleasesDir);
  if (Status s = makeOwnDir(dir); !s) return s.error();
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

Result<std::string> readSignedManifest(const std::string& where) {
  Result<std::string> bytes = isURL(where) ? fetchSigned(where) : readLocal(where);
  if (!bytes) return errorf("%s: %w", where, bytes.error());
  return bytes;
}

Result<dist::Manifest> decodeRelease(const std::string& where, std::string_view signedBytes,
                                     const dist::PublicKey* key) {
  Result<dist::Manifest> m = Error("");
  if (key != nullptr) {
    m = dist::verify(signedBytes, *key);
  } else {
    const size_t lf = signedBytes.find('\n');
    if (lf == std::string_view::npos) return errorf("%s: not a signed manifest", where);
    m = dist::decodeManifest(signedBytes.substr(lf + 1));
    if (!m) m = errorf("the manifest does not decode: %w", m.error());
  }
  if (!m) return errorf("%s: %w", where, m.error());
  return m;
}

Result<GcPlan> planGc(const std::string& outDir, int keep) {
  GcPlan plan;
  std::set<std::string> named;
  const std::string currentPath = platform::joinPath(outDir, "manifest.signed");
  Result<dist::Manifest> current = readReleaseFile(currentPath);
  if (!current) {
    return errorf("%s: %w; without the current manifest nothing is removed", currentPath,
                  current.error());
  }
  plan.current = current->version;
  nameBlobs(*current, named);

  std::vector<std::pair<int64_t, std::string>> releases;
  const std::string releaseDir = platform::joinPath(outDir, kReleasesDir);
  // Only a missing folder means no releases: one that cannot be listed
  // would hide the releases that keep their blobs.
  if (Result<platform::FileInfo> info = platform::lstatPath(releaseDir); info) {
    if (!info->isDir) {
      return errorf("%s is not a folder (a symbolic link?); nothing is removed", releaseDir);
    }
  } else if (!info.error().is(ErrorKind::kNotFound)) {
    return errorf("%w; nothing is removed", info.error());
  }
  for (const Entry& e : listDir(releaseDir)) {
    if (int64_t n = releaseNumber(e.name); n >= 0) releases.emplace_back(n, e.name);
  }
  std::sort(releases.rbegin(), releases.rend());
  for (size_t i = 0; i < releases.size() && i < static_cast<size_t>(keep); ++i) {
    const std::string path = platform::joinPath(releaseDir, releases[i].second);
    Result<dist::Manifest> m = readReleaseFile(path);
    if (!m) {
      return errorf(
          "%s is among the %d newest releases but is not a manifest (%v); nothing is "
          "removed",
          path, keep, m.error());
    }
    nameBlobs(*m, named);
    plan.kept.push_back(releases[i].second + " (" + m->version + ")");
  }

  const std::string blobDir = platform::joinPath(outDir, "blobs");
  Result<platform::FileInfo> dir = platform::lstatPath(blobDir);
  if (!dir) return dir.error();
  if (!dir->isDir) {
    return errorf("%s is not a folder (a symbolic link?); nothing is removed", blobDir);
  }
  for (const Entry& e : listDir(blobDir)) {
    const bool blobName = e.name.size() == 67 && e.name.ends_with(".gz") &&
                          dist::isHash(std::string_view(e.name).substr(0, 64));
    if (!blobName) {
      plan.leftAlone.push_back(e.name + " (not a blob name)");
    } else if (!e.info.isRegular) {
      plan.leftAlone.push_back(e.name +
                               (e.info.isSymlink ? " (a symbolic link)" : " (not a regular file)"));
    } else if (named.contains(e.name)) {
      ++plan.keptBlobs;
    } else {
      plan.remove.push_back({e.name, e.info.size});
    }
  }
  return plan;
}

std::vector<std::string> carryOut(const std::string& outDir, const GcPlan& plan) {
  std::vector<std::string> faults;
  const std::string blobDir = platform::joinPath(outDir, "blobs");
  for (const GcPlan::Blob& b : plan.remove) {
    if (Status s = platform::removeFile(platform::joinPath(blobDir, b.name)); !s) {
      faults.push_back(format("could not remove %s: %v", b.name, s.error()));
    }
  }
  return faults;
}

}  // namespace zelvar::publish
