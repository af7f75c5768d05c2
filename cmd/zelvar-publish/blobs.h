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
#include <string>
#include <vector>

#include "cmd/zelvar-publish/game_tree.h"
#include "internal/base/result.h"

namespace zelvar::publish {

class Progress;

inline constexpr size_t kPieceSize = 256 * 1024;

struct BlobJob {
  const SourceFile* file;  // its content, hashed
  std::string path;        // where the blob goes
  int64_t gzSize = 0;      // set when written
};

// Writes the blob of every job: to `path` + ".tmp` first, renamed to `path`
// once complete, so that no half-written blob ever bears a final name. The
// content is read once more and must still have the size and hash it was
// listed with; otherwise "OSPATH changed while the distribution was being
// built". `jobs` threads compress while the calling thread reads; memory
// stays within a few pieces per thread. Progress counts bytes as they are
// compressed and files as their blobs are renamed. On a failure the rest
// is abandoned, its temporary files removed, and the first error returned
// as "writing the blob of PATH: ..."; blobs already renamed stay.
Status writeBlobs(std::vector<BlobJob>& work, int jobs, Progress& progress);

}  // namespace zelvar::publish
