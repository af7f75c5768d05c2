// `verify`: the distribution as a launcher would find it.
#include <limits>
#include <map>
#include <vector>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/publish.h"
#include "internal/base/format.h"
#include "internal/dist/dist.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

// The size and hash text of what the blob at `path` decompresses to.
Result<platform::StreamDigest> decodeBlobAt(const std::string& path) {
  Result<platform::File> file = platform::openRead(path);
  if (!file) return file.error();
  return decodeBlob(*file, std::numeric_limits<int64_t>::max());
}

// Checks one blob against every entry that names it.
void checkBlob(const std::string& blobDir, const std::string& hash,
               const std::vector<const dist::File*>& entries, std::vector<std::string>& faults) {
  const std::string path = platform::joinPath(blobDir, hash + ".gz");
  const std::string& first = entries.front()->path;
  Result<platform::StreamDigest> got = decodeBlobAt(path);
  if (!got) {
    if (got.error().is(ErrorKind::kNotFound)) {
      faults.push_back(format("blob %s (for %q) is missing", hash, first));
    } else {
      faults.push_back(format("blob %s (for %q) is unreadable: %v", hash, first, got.error()));
    }
    return;
  }
  if (got->sha256 != hash) {
    faults.push_back(format("blob %s (for %q) decompresses to content with SHA-256 %s", hash, first,
                            got->sha256));
  }
  for (const dist::File* f : entries) {
    if (got->size != f->size) {
      faults.push_back(format("blob %s decompresses to %d bytes, but %q is listed with %d", hash,
                              got->size, f->path, f->size));
    }
  }
}

}  // namespace

Result<std::vector<std::string>> verifyDistribution(std::string_view publicKey,
                                                    const std::string& outDir) {
  Result<dist::PublicKey> key = dist::parsePublicKey(publicKey);
  if (!key) return Error("--public-key is not 32 bytes of padded base64");
  const std::string manifestPath = platform::joinPath(outDir, "manifest.signed");
  Result<std::string> signedBytes = platform::readFile(manifestPath);
  if (!signedBytes) return errorf("reading the manifest: %w", signedBytes.error());
  if (signedBytes->size() > dist::kManifestLimit) {
    return errorf("%s is larger than the 8 MiB that the launcher reads", manifestPath);
  }
  Result<dist::Manifest> m = dist::verify(*signedBytes, *key);
  if (!m) return errorf("the launcher refuses %s: %w", manifestPath, m.error());

  // Entries that share a content share a blob, which is checked once.
  std::map<std::string, std::vector<const dist::File*>> byHash;
  for (const dist::File& f : m->files) byHash[f.sha256].push_back(&f);
  if (m->launcher) byHash[m->launcher->sha256].push_back(&*m->launcher);

  std::vector<std::string> faults;
  const std::string blobDir = platform::joinPath(outDir, "blobs");
  for (const auto& [hash, entries] : byHash) checkBlob(blobDir, hash, entries, faults);
  return faults;
}

}  // namespace zelvar::publish
