/*
 * Turns signed manifest bytes into a Manifest, and key text into keys to verify with. verify
 * splits the input at its first line feed and checks the signature over the raw body before any
 * JSON is decoded, so the decoder and the entry checks see bytes that one of the keys has signed.
 * Whether a verified manifest is still current is a separate question: the caller asks
 * checkCurrent, passing in the highest release seen and the time, since nothing here remembers
 * either.
 */
#include "internal/dist/dist.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/base64.h"
#include "internal/dist/keep.h"
#include "internal/dist/manifest_json.h"
#include "internal/dist/utc_time.h"

namespace zelvar::dist {
namespace {

constexpr char kErrNoSignature[] = "манифест без подписи";
constexpr char kErrBadSignature[] = "подпись манифеста не сходится";
constexpr char kErrNoKey[] = "лаунчер собран без ключа проверки";

// Pure Ed25519 (RFC 8032) of `message` under `key`. libsodium refuses, on
// top of a mismatch, a non-canonical S, a small-order R or key, and a key
// that is not a canonical point encoding.
bool ed25519Verify(std::string_view signature, std::string_view message, const PublicKey& key) {
  // sodium_init() is itself safe to call from several threads; the static
  // makes it run once.
  static const bool ready = sodium_init() >= 0;
  // crypto_sign_verify_detached takes no signature length and reads 64 bytes, so a shorter decoded
  // signature has to be turned away first. A failed sodium_init makes every signature fail.
  if (!ready || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

Status checkEntries(const Manifest& m) {
  if (Status s = checkPath(m.exe); !s) return s;
  for (const FileEntry& f : m.files) {
    if (Status s = checkPath(f.path); !s) return s;
    if (!isHash(f.sha256)) return errorf("плохой хеш у %s", f.path);
  }
  if (m.launcher && !isHash(m.launcher->sha256)) return Error("плохой хеш лаунчера");
  for (const std::string& pattern : m.keep) {
    if (Status s = checkKeepPattern(pattern); !s) return s;
  }
  return {};
}

// An index that could not be fetched as a blob is no index: the file is
// then fetched whole, as by launchers that know no indexes.
void dropUnusableIndexes(Manifest& m) {
  for (FileEntry& f : m.files) {
    // A key missing from the "index" object leaves its field at 0 or empty, which fails this test
    // too, so a half-filled index is dropped as well.
    if (f.index && (!isHash(f.index->sha256) || f.index->size <= 0 || f.index->gzSize <= 0)) {
      f.index.reset();
    }
  }
}

}  // namespace

Result<Manifest> verify(std::string_view signedManifest, const PublicKey& key) {
  return verify(signedManifest, std::span<const PublicKey>(&key, 1));
}

Result<Manifest> verify(std::string_view signedManifest, std::span<const PublicKey> keys) {
  const size_t lineFeed = signedManifest.find('\n');
  if (lineFeed == std::string_view::npos) return Error(kErrNoSignature);

  Result<std::string> signature = decodeBase64(trimSpace(signedManifest.substr(0, lineFeed)));
  if (!signature) return errorf("подпись манифеста: %w", signature.error());

  // The body may hold further line feeds; they are signed text like the rest. When the line feed
  // is the last byte, substr starts exactly at the end and gives an empty body, not an exception.
  const std::string_view body = signedManifest.substr(lineFeed + 1);
  // With no keys at all none_of is true, so an empty span refuses every manifest.
  if (std::none_of(keys.begin(), keys.end(),
                   [&](const PublicKey& key) { return ed25519Verify(*signature, body, key); })) {
    return Error(kErrBadSignature);
  }

  Result<Manifest> manifest = decodeManifest(body);
  if (!manifest) return errorf("манифест: %w", manifest.error());
  if (Status s = checkEntries(*manifest); !s) return std::move(s).error();
  dropUnusableIndexes(*manifest);
  return manifest;
}

Result<PublicKey> parsePublicKey(std::string_view text) {
  Result<std::string> bytes = decodeBase64(trimSpace(text));
  // The length must be right before the memcpy below, which copies 32 bytes whatever was decoded.
  // A base64 error is folded into the same message and kind.
  if (!bytes || bytes->size() != PublicKey().size()) return Error(kErrNoKey, ErrorKind::kNoKey);
  PublicKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

Result<PublicKeys> parsePublicKeys(std::string_view text) {
  PublicKeys keys;
  size_t at = 0;
  while (at < text.size()) {
    // find_first_of gives npos after the last separator, and min turns that into the end of the
    // text. For "A, B" the pieces end at 1, 2 and 4: the one at 2 is empty and skipped, and then
    // `at` becomes 5 and the loop ends.
    const size_t end = std::min(text.size(), text.find_first_of(kKeySeparators, at));
    if (end > at) {
      Result<PublicKey> key = parsePublicKey(text.substr(at, end - at));
      if (!key) return std::move(key).error();
      keys.push_back(*key);
    }
    at = end + 1;
  }
  if (keys.empty()) return Error(kErrNoKey, ErrorKind::kNoKey);
  return keys;
}

Status checkCurrent(const Manifest& m, std::optional<int64_t> highestRelease, int64_t now) {
  if (highestRelease && !m.release) {
    return errorf("манифест без номера выпуска, а уже был выпуск %d", *highestRelease);
  }
  // The test above has made sure that release is set whenever highestRelease is, so both can be
  // dereferenced. After release 7, 6 is refused while 7 and 8 pass.
  if (highestRelease && *m.release < *highestRelease) {
    return errorf("сервер отдал старый выпуск %d, а уже был выпуск %d", *m.release,
                  *highestRelease);
  }
  if (m.expires && now >= *m.expires) {
    return errorf("срок манифеста истёк %s", formatUTCTime(*m.expires));
  }
  return {};
}

// Hash text goes unchanged into blobName and blobPath, so this check also keeps "/" and "." out of
// what they build from it.
bool isHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zelvar::dist
