// fetchBlob: one blob from the update server, decompressed into a file and
// verified against its manifest entry, under a stall watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cmd/zelvar-launcher/watchdog.h"
#include "internal/base/result.h"
#include "internal/dist/dist.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/http.h"

namespace zelvar {

// The most compressed bytes read for a blob of `size` decoded bytes: twice
// the size and 1 MiB more, which no honest gzip stream of that content
// reaches. Without it, a stream of empty gzip members, or of empty deflate
// blocks, would never end and never stall.
int64_t compressedLimit(int64_t size);

// The reader placed over a response body: it counts what arrives, adds it
// to the shared byte counter and tells the stall watchdog. Used by the
// fetching thread only; `done` and `kick` are shared.
struct countingReader : gzip::Source {
  countingReader(platform::HttpBody& body, std::atomic<int64_t>& counter, stallKick& k,
                 int64_t maxBytes = INT64_MAX)
      : r(body), done(counter), kick(k), limit(maxBytes) {}

  // Reads from the body; a read that delivers bytes adds them to `n` and
  // `done` and signals `kick`, which never waits. Errors pass through
  // unchanged. Reads no more than one byte past `limit`, and fails with
  // "сжатый файл длиннее %d байт" once that byte has come.
  Result<size_t> read(std::span<char> buf) override;

  platform::HttpBody& r;
  int64_t n = 0;  // bytes delivered so far
  std::atomic<int64_t>& done;
  stallKick& kick;
  int64_t limit;
};

struct fetchResult {
  int64_t received = 0;  // compressed bytes this call added to the counter
  Status status;
};

// Fetches the blob of `file` (by its SHA256) from `baseURL` + "blobs/" into
// `dest`, whose directory must exist, checking that it decodes to exactly
// `file.Size` bytes with hash `file.SHA256`. Compressed bytes are added to
// `done` as they arrive; `received` is always what this call added. On
// failure `dest` is untouched when the failure came before it was created
// (status, transport, gzip header), otherwise removed. Errors:
//   the client's error, unchanged           (transport failure)
//   "сервер ответил %s"                     (status other than 200)
//   the body's or the decoder's error       (stall: context canceled)
//   the file system's error
//   "размер %d, ожидался %d"                (decoded length differs)
//   "хеш не сходится"                       (hash differs)
//   "сжатый файл длиннее %d байт"           (past compressedLimit)
// Any thread. The stall watchdog counts from the request's start, so that
// connecting and redirects are bounded as well as the body.
fetchResult fetchBlob(const std::string& baseURL, const dist::File& file,
                      std::atomic<int64_t>& done, const std::string& dest);

// What fetchBlob does with the body once it has arrived: decodes the gzip
// stream from `blob` into `dest`, created or truncated only once the gzip
// header has been read, and checks its size and hash against `file`. Errors
// as for fetchBlob; `dest` is removed after any failure that came once it
// was created.
Status storeBlob(gzip::Source& blob, const dist::File& file, const std::string& dest);

}  // namespace zelvar
