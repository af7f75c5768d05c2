// Blobs: the gzip form of each content, made on every core.
//
// A blob is one gzip member (RFC 1952) with a fixed header: no name, no
// time, level-9 flag, unknown OS. Its deflate data is made in pieces: the
// content is cut every kPieceSize bytes and each piece is deflated on its
// own at level 9 with the 32 KiB before it as the dictionary; every piece
// but the last ends with a sync flush, so the pieces join into one ordinary
// deflate stream, and the CRC-32s of the pieces are combined. The cuts depend
// on nothing but the content, so a blob is the same bytes whatever the
// number of threads, on every machine with the same zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zelvar-publish/game_tree.h"
#include "internal/base/result.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {

class Progress;

inline constexpr size_t kPieceSize = 256 * 1024;

struct BlobJob {
  const SourceFile* file;  // its content, hashed
  std::string name;        // the blob's name in its folder
  int64_t gzSize = 0;      // set when written
};

// Writes the blob of every job into `blobDir`: to `name` + ".tmp" first,
// renamed to `name` once complete (platform::FileReplacement), so that no
// half-written blob ever bears a final name. The
// content is read once more, through a SourceReader (the very file that was
// hashed), and must still have the size and hash it was listed with;
// otherwise "OSPATH changed while the distribution was being built". Files
// are read one at a time, in readingOrder. `jobs` threads compress while the calling thread reads;
// memory stays within a few pieces per thread. Progress counts bytes as they are compressed and
// files as their blobs are renamed. On a failure the rest is abandoned, its temporary files
// removed, and the first error returned as "writing the blob of PATH: ..."; blobs already renamed
// stay.
Status writeBlobs(const platform::Dir& blobDir, std::vector<BlobJob>& work, int jobs,
                  Progress& progress);

// The blob of `content` held in memory: the very bytes that writeBlobs
// writes for a file of that content. One thread; memory about twice the
// content's. Fails only when zlib cannot start ("gzip: out of memory").
Result<std::string> blobOf(std::string_view content);

// What the blob in `blob` decodes to with the launcher's own decoder, from
// its start: the size and hash text of all of it, or of its first `limit`
// bytes when it holds more. Errors of the file and of the decoder (a header
// that is not gzip, corrupt data, a wrong checksum, bytes after the last
// member, a cut-off end) come back as they are. `content`, when given,
// receives what was decoded (at most `limit` bytes).
Result<platform::StreamDigest> decodeBlob(platform::File& blob, int64_t limit,
                                          std::string* content = nullptr);
// The same of the blob that `source` delivers.
Result<platform::StreamDigest> decodeStream(gzip::Source& source, int64_t limit,
                                            std::string* content = nullptr);

// The size of the blob `name` in `blobDir` when it is proven to hold the
// content of `f` (hashed): a regular file, no link, not much larger than
// the content, that decodes whole to exactly f's size and hash text. Reads
// no more than it holds, decodes no further than one byte past f's size;
// nullopt for anything else (a blob cut short, planted, or unreadable).
std::optional<int64_t> provenBlobSize(const platform::Dir& blobDir, std::string_view name,
                                      const SourceFile& f);

// Makes the folder `path` unless it is there. A symbolic link or anything
// else in its place fails, so that nothing is ever written through it.
Status makeOwnDir(const std::string& path);

// Writes `data` to a new file `path` + ".tmp" and renames it to `path`,
// which then holds either what it held or all of `data`
// (platform::replaceFile): whatever stands at either name (a leftover of a
// run that was killed, a symbolic link) is replaced, never written through;
// a folder there fails.
Status replaceFile(const std::string& path, std::string_view data);

}  // namespace zelvar::publish
