// `resign`: the current release signed again with a higher number and a
// later expiry; no file or blob is touched.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "cmd/zelvar-publish/blobs.h"
#include "cmd/zelvar-publish/publish.h"
#include "cmd/zelvar-publish/releases.h"
#include "cmd/zelvar-publish/signing_key.h"
#include "cmd/zelvar-publish/words.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/utc_time.h"
#include "internal/platform/fs.h"

namespace zelvar::publish {
namespace {

// `body` with its "release" and "expires" (in any letter case, as the
// launcher reads keys) replaced by `release` and `expires`; every other
// member stays, in its order.
Result<std::string> restamped(std::string_view body, int64_t release, int64_t expires) {
  rapidjson::Document doc;
  // Iterative: no nesting of the text may use up the stack. The body has
  // passed the launcher's verify, whose nesting limit bounds the writer's.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(body.data(),
                                                                                 body.size());
  if (doc.HasParseError() || !doc.IsObject()) return faultf("the manifest body is not an object");
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd();) {
    const std::string_view key(it->name.GetString(), it->name.GetStringLength());
    if (equalFoldASCII(key, "release") || equalFoldASCII(key, "expires")) {
      it = doc.EraseMember(it);
    } else {
      ++it;
    }
  }
  auto& alloc = doc.GetAllocator();
  const std::string expiresText = dist::formatUTCTime(expires);
  doc.AddMember("release", rapidjson::Value(release), alloc);
  doc.AddMember("expires", rapidjson::Value(expiresText.c_str(), alloc), alloc);
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
      w(buf);
  if (!doc.Accept(w)) return faultf("the manifest body cannot be written again");
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace

Result<ResignReport> resignRelease(const ResignOptions& o) {
  if (o.expiresInDays < 1) return faultf("--expires-in must be 1 day or more");
  Result<SigningKey> key = SigningKey::load(o.keyFile);
  if (!key) return key.error();
  ResignReport report;
  report.manifestPath = platform::joinPath(o.outDir, kManifestFile);
  Result<platform::FileInfo> info = platform::lstatPath(report.manifestPath);
  if (!info) return errorf("%s: %w", report.manifestPath, info.error());
  if (!info->isRegular) return faultf("%s is not a regular file", report.manifestPath);
  if (info->size > static_cast<int64_t>(dist::kManifestLimit)) {
    return faultf("%s is longer than the %d bytes that the launcher reads", report.manifestPath,
                  dist::kManifestLimit);
  }
  Result<std::string> bytes = platform::readFile(report.manifestPath);
  if (!bytes) return errorf("reading %s: %w", report.manifestPath, bytes.error());
  // Only what this key signed is signed again: the launchers trust what
  // the folder's manifest was signed with, and a manifest nobody checked
  // must not get a fresh signature.
  Result<dist::Manifest> current = checkRelease(*bytes, key->publicKey());
  if (!current) {
    return faultf("%s, checked with the public key of %s: %s; nothing was signed again",
                  report.manifestPath, o.keyFile, current.error().message());
  }
  report.oldRelease = current->release;
  Result<int64_t> release = nextRelease(o.outDir);
  if (!release) return release.error();
  report.release = *release;
  report.expires = expiryIn(o.expiresInDays);
  const std::string_view body = std::string_view(*bytes).substr(bytes->find('\n') + 1);
  Result<std::string> newBody = restamped(body, report.release, report.expires);
  if (!newBody) return newBody.error();
  Result<std::string> signedBytes = signRelease(*key, *newBody);
  if (!signedBytes) return signedBytes.error();

  Result<std::string> copy = keepRelease(o.outDir, *signedBytes);
  if (!copy) return errorf("keeping a copy of the manifest: %w", copy.error());
  report.releasePath = *copy;
  if (Status s = replaceFile(report.manifestPath, *signedBytes); !s) {
    return errorf("writing the manifest: %w", s.error());
  }
  return report;
}

}  // namespace zelvar::publish
