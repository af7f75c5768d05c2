// fetchBlob: one blob from the update server, decompressed into a file and
// verified against its manifest entry, under a stall watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cmd/zelvar-launcher/partial_blob.h"
#include "internal/base/result.h"
#include "internal/dist/dist.h"
#include "internal/gzip/gzip.h"
#include "internal/net/watchdog.h"
#include "internal/platform/dir.h"
#include "internal/platform/http.h"

namespace zelvar {

// The reader placed over a response body: it counts what arrives and adds
// it to the shared byte counters. Used by the fetching thread only;
// `bytesHeld` and `received` are shared.
struct CountingReader : gzip::Source {
  CountingReader(platform::HttpBody& from, std::atomic<int64_t>& heldCounter,
                 int64_t maxBytes = INT64_MAX, std::atomic<int64_t>* receivedCounter = nullptr)
      : body(from), bytesHeld(heldCounter), received(receivedCounter), limit(maxBytes) {}

  // Reads from the body; a read that delivers bytes adds them to
  // `bytesRead`, `bytesHeld` and `received`. Errors pass through unchanged,
  // and set `readFailed`. Reads no more than one byte past `limit`, and
  // fails with "сжатый файл длиннее %d байт" once that byte has come.
  Result<size_t> read(std::span<char> buf) override;

  platform::HttpBody& body;
  int64_t bytesRead = 0;
  std::atomic<int64_t>& bytesHeld;
  std::atomic<int64_t>* received;  // may be null
  int64_t limit;
  bool readFailed = false;  // a read of the body failed: the data itself may be fine
};

// What a response to a blob request means.
enum class BlobReply : uint8_t {
  kResume,    // 206 with the range asked for: the partial fetch goes on
  kWhole,     // 200: the whole blob, decoded from its start
  kAskWhole,  // 206 of another range, or 416: the partial fetch is given up
              // and the whole blob asked for
  kFail,      // anything else: "сервер ответил %s"
};

// What a response of `status` with `headers` means to a fetch that asked
// for the rest of the partial fetch `asked`, or for the whole blob when
// `asked` is null. A 206 answers the range when its Content-Range is
// "bytes A-B/L" with A at asked->kept() and L the length the record knows
// ("*" when it knows none).
BlobReply classifyReply(int status, const platform::HttpHeaders& headers, const PartialBlob* asked);

struct FetchResult {
  int64_t received = 0;  // compressed bytes this call received from the network
  Status status;
};

// Fetches the blob of `file` (by its sha256) from `baseURL` + "blobs/" into
// the file `name` in `dir`, checking that it decodes to exactly `file.size`
// bytes with hash `file.sha256`. The content is written to a new file
// `name` + ".part" and renamed to `name` once it has passed every check,
// replacing a file or link there; after a failure `name` is as it was.
//
// With `resumable`, a fetch that stops part-way (the connection cut, a
// stall, the process killed) leaves the ".part" file and a ".resume" record
// of the last restart point (see partial_blob.h), noted every few MiB of a
// large blob, and the next call goes on from there with a range request
// bound to the validator the server gave (If-Range). A server that answers
// the range with the whole blob (200) is decoded from the start; one that
// refuses it (416) or answers another range or length is asked again for the
// whole blob. A resumed blob is checked whole like any other, and a partial
// fetch that fails a check of the data is discarded, so that the next call
// starts afresh; so is one whose file cannot be read back whole or also has
// another name (a hard link), which is never written to. Without `resumable`, a failure leaves
// nothing behind.
//
// `bytesHeld` counts compressed bytes: on entry it must already count what
// a partial fetch of this blob kept on disk (bytesOnDisk), and on return it
// counts, for this blob, what is then on disk: the whole blob after success,
// what a later call can keep after a failure. `received`, when given, counts
// every compressed byte of the blob this call receives and is never taken
// back: what a download's speed is made of. Errors:
//   the client's error, unchanged           (transport failure)
//   "сервер ответил %s"                     (status other than 200 and 206)
//   the body's or the decoder's error       (stall: context canceled)
//   the file system's error
//   "размер %d, ожидался %d"                (decoded length differs)
//   "хеш не сходится"                       (hash differs)
//   "сжатый файл длиннее %d байт"           (past dist::compressedLimit)
// Any thread.
//
// The request is cancelled (context canceled) when it stalls: when no byte
// of a response arrives for timings().stallTimeout, counted from the
// request's start and again from every byte of a head or a body, so that
// connecting and redirects are bounded as well as the body, and a slow
// server that answers within the limit each time is not cut off; or when
// fewer than timings().speedFloor bytes a second arrive on average over a
// window of timings().speedWindow, each window from the request's start on.
FetchResult fetchBlob(const std::string& baseURL, const dist::FileEntry& file,
                      std::atomic<int64_t>& bytesHeld, const platform::Dir& dir,
                      std::string_view name, bool resumable = false,
                      std::atomic<int64_t>* received = nullptr);

// What fetchBlob does with a body that starts at the beginning of the blob:
// decodes the gzip stream from `blob` into `name` in `dir` as fetchBlob
// describes, without resuming, the partial file made only once the gzip
// header has been read.
Status storeBlob(gzip::Source& blob, const dist::FileEntry& file, const platform::Dir& dir,
                 std::string_view name);

}  // namespace zelvar
