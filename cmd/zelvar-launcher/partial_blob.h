// What a blob fetch that stopped part-way leaves behind, so that the next
// fetch of that blob goes on where it stopped: the decoded bytes so far in
// "<name>.part", and in "<name>.resume" the last place where the gzip
// stream can be taken up again, with what the server said of the blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/dist/disk_names.h"
#include "internal/dist/manifest.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/dir.h"

namespace zelvar {

// Blobs smaller than this (in compressed bytes) are fetched again whole
// after a cut: a few MiB cost little again, while noting where to go on
// would cost a game of many small files time on every install.
inline constexpr int64_t kResumableFrom = 8 << 20;

struct PartialBlob {
  gzip::RestartPoint at;
  // What the server gave to tell this blob from a later one under the same
  // name: a strong ETag, or else a Last-Modified date; "" for neither.
  std::string etag;
  std::string lastModified;
  int64_t length = -1;  // the blob's compressed length as served; -1 unknown

  // Compressed bytes a later fetch need not download again: the range it
  // asks for starts here.
  int64_t kept() const { return at.in - (at.bits > 0 ? 1 : 0); }
  // The If-Range value, "" when there is none.
  const std::string& validator() const { return etag.empty() ? lastModified : etag; }
};

// The record's text: a few "key value" lines that end with "end".
std::string encodePartial(const PartialBlob& p);
// The record from its text; nullopt unless every field is there and fits
// (offsets in order, bits 0..7, validators of printable ASCII).
std::optional<PartialBlob> decodePartial(std::string_view text);

// The partial fetch of `name` in `dir`, a blob of `size` decoded bytes: its
// record, when that is whole, counts no more decoded bytes than `size`, and
// its ".part" file is a regular file that holds every decoded byte the
// record counts. Never fails; anything else is no partial fetch. The counts
// are the disk's word: believed only as far as the manifest's size and the
// file's own bear them out, no work that follows grows with them.
std::optional<PartialBlob> loadPartial(const platform::Dir& dir, std::string_view name,
                                       int64_t size);
// Writes the record of `name` in `dir`, replacing the previous one.
Status savePartial(const platform::Dir& dir, std::string_view name, const PartialBlob& p);
// Removes what a partial fetch of `name` left; failures are ignored.
void discardPartial(const platform::Dir& dir, std::string_view name);

// Compressed bytes of the blob of `file` that `dir` holds already under
// `name`: its `gzSize` for a complete blob, what a partial fetch kept (of a
// blob of at least kResumableFrom), or 0.
int64_t bytesOnDisk(const platform::Dir& dir, std::string_view name, const dist::FileEntry& file);

}  // namespace zelvar
