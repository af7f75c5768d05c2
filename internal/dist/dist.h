// The signed manifest: the checks that turn downloaded bytes into a Manifest
// (manifest.h) the rest of the program may trust, and the rules for paths
// inside it. The module depends on nothing else of the program but
// internal/base. Every function is stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/result.h"
#include "internal/dist/disk_names.h"
#include "internal/dist/manifest.h"

namespace zelvar::dist {

// The most bytes of a signed manifest that a launcher reads; a publisher
// never makes a longer one.
inline constexpr size_t kManifestLimit = 8 << 20;

// The most compressed bytes a launcher reads for a blob of `size` decoded
// bytes: twice the size and 1 MiB more, which no honest gzip stream of that
// content reaches. Without it, a stream of empty gzip members, or of empty
// deflate blocks, would never end and never stall.
constexpr int64_t compressedLimit(int64_t size) {
  constexpr int64_t kSlack = 1 << 20;
  if (size <= 0) return kSlack;
  if (size > (INT64_MAX - kSlack) / 2) return INT64_MAX;
  return 2 * size + kSlack;
}

// Checks a signed manifest and decodes it. The bytes are a signature line
// (base64 of the 64-byte Ed25519 signature, white space around it ignored),
// a line feed, and the body: the signed JSON text of one Manifest. The first
// failing step gives the error:
//   - no line feed: "манифест без подписи";
//   - the signature line is not base64: "подпись манифеста: %w" wrapping the
//     decoder's error ("illegal base64 data at input byte N");
//   - the signature does not verify over the body, or is not 64 bytes:
//     "подпись манифеста не сходится";
//   - the body does not decode: "манифест: %w" wrapping the reader's error
//     ("unexpected end of JSON input" when it is empty or cut off);
//   - exe, then each entry's path in order, breaks the path rules: checkPath's
//     error; an entry's sha256 is not hash text: "плохой хеш у %s" with its
//     path; the launcher's sha256 is not: "плохой хеш лаунчера"; a "keep"
//     pattern breaks the rules of keep.h: checkKeepPattern's error.
// An entry's "index" whose hash is not hash text or whose sizes are not
// positive is dropped, not an error: the file is then fetched whole.
// Meant for at most kManifestLimit bytes of input; memory use stays
// proportional to it.
// Any one of `keys` may have made the signature.
Result<Manifest> verify(std::string_view signedManifest, std::span<const PublicKey> keys);
Result<Manifest> verify(std::string_view signedManifest, const PublicKey& key);

// Whether a verified manifest may still be taken for the current one:
//   - once a numbered manifest has been seen (`highestRelease`, the highest
//     number a launcher has verified), one without a number gives "манифест
//     без номера выпуска, а уже был выпуск N", one with a lower number
//     "сервер отдал старый выпуск M, а уже был выпуск N"; the same number
//     again is fine;
//   - a manifest whose expiry is not after `now` (seconds since 1970 UTC)
//     gives "срок манифеста истёк 2027-01-31T12:00:00Z".
Status checkCurrent(const Manifest& m, std::optional<int64_t> highestRelease, int64_t now);

// Whether `path` begins with kReservedPrefix (disk_names.h), ASCII letters compared without
// regard to case: Windows file systems take ".Zelvar-state.json" for the
// launcher's own ".zelvar-state.json".
bool isReserved(std::string_view path);

// Whether a relative path from the manifest may be used at all: "." or
// "/"-separated non-empty elements other than "." and "..", with no "\" or
// ":" anywhere. Otherwise "недопустимый путь в манифесте: %q"; a valid path
// that isReserved gives "служебный путь в манифесте: %q".
Status checkPath(std::string_view path);

// Decodes the base64 public key of the build settings (white space around it
// ignored). Anything but 32 bytes of padded standard base64 gives "лаунчер
// собран без ключа проверки".
Result<PublicKey> parsePublicKey(std::string_view text);

// What separates the keys of a list of public keys.
inline constexpr std::string_view kKeySeparators = ", \t\r\n";

// Decodes a list of public keys, separated by commas or white space, each as
// parsePublicKey reads it. An empty list, or any key that does not decode,
// gives parsePublicKey's error.
Result<PublicKeys> parsePublicKeys(std::string_view text);

// True for exactly 64 characters of "0123456789abcdef".
bool isHash(std::string_view text);

}  // namespace zelvar::dist
