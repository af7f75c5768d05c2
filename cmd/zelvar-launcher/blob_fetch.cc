#include "cmd/zelvar-launcher/blob_fetch.h"

#include <memory>
#include <optional>
#include <span>

#include "cmd/zelvar-launcher/http_client.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

struct copyResult {
  int64_t copied = 0;
  std::string hash;
  Status status;
};

// Copies at most `limit` decoded bytes into `out` and the hasher, each
// piece to the file first, then closes the file.
copyResult copyDecoded(gzip::Reader& in, platform::File& out, int64_t limit) {
  copyResult res;
  platform::Sha256 hasher;
  // One buffer per thread, kept: a fresh one per blob costs more than a
  // small blob's whole transfer.
  thread_local std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  std::span<char> buf(buffer.get(), kCopyBuffer);
  while (res.copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - res.copied, buf.size()));
    Result<size_t> got = in.read({buf.data(), want});
    if (!got) {
      res.status = got.error();
      break;
    }
    if (*got == 0) break;
    if (Status w = out.write({buf.data(), *got}); !w) {
      res.status = w;
      break;
    }
    hasher.update(buf.data(), *got);
    res.copied += static_cast<int64_t>(*got);
  }
  Status closed = out.close();
  if (res.status && !closed) res.status = closed;
  res.hash = platform::hexDigest(hasher.finish());
  return res;
}

}  // namespace

int64_t compressedLimit(int64_t size) {
  constexpr int64_t kSlack = 1 << 20;
  if (size <= 0) return kSlack;
  if (size > (INT64_MAX - kSlack) / 2) return INT64_MAX;
  return 2 * size + kSlack;
}

Result<size_t> countingReader::read(std::span<char> buf) {
  if (n > limit) return errorf("сжатый файл длиннее %d байт", limit);
  // One byte past the limit at most: enough to tell a stream that ends
  // there from one that goes on.
  uint64_t room = static_cast<uint64_t>(limit - n) + 1;
  if (buf.size() > room) buf = buf.first(static_cast<size_t>(room));
  Result<size_t> got = r.read(buf);
  if (got && *got > 0) {
    n += static_cast<int64_t>(*got);
    done.fetch_add(static_cast<int64_t>(*got));
    kick.signal();
    if (n > limit) return errorf("сжатый файл длиннее %d байт", limit);
  }
  return got;
}

fetchResult fetchBlob(const std::string& baseURL, const dist::File& file,
                      std::atomic<int64_t>& done, const std::string& dest) {
  platform::RequestContext ctx;
  stallKick kick;
  // Watching from the first connection on: a redirect whose body never
  // comes must end like a stall, not wait for ever.
  stallWatchdog watchdog(ctx, kick, timings().stallTimeout);
  // Declared after the watchdog, so that the body is closed before the
  // watchdog cancels the request on the way out.
  Result<platform::HttpResponse> resp =
      sharedHttpClient().get(baseURL + "blobs/" + file.SHA256 + ".gz", {}, ctx);
  if (!resp) return {0, resp.error()};
  if (resp->status != 200) return {0, errorf("сервер ответил %s", resp->statusText)};

  countingReader counter(*resp->body, done, kick, compressedLimit(file.Size));
  Status stored = storeBlob(counter, file, dest);
  return {counter.n, stored};
}

Status storeBlob(gzip::Source& blob, const dist::File& file, const std::string& dest) {
  Result<std::unique_ptr<gzip::Reader>> decoder = gzip::Reader::open(blob);
  if (!decoder) return decoder.error();
  Result<platform::File> out = platform::createTruncate(dest, 0666);
  if (!out) return out.error();

  // One byte past Size: a stream of exactly Size bytes is read to its end,
  // where the last member's trailer is checked; a longer one shows itself.
  int64_t limit = file.Size < INT64_MAX ? file.Size + 1 : file.Size;
  copyResult copy = copyDecoded(**decoder, *out, limit);
  Status status = copy.status;
  if (status && copy.copied != file.Size) {
    status = errorf("размер %d, ожидался %d", copy.copied, file.Size);
  }
  if (status && copy.hash != file.SHA256) status = Error("хеш не сходится");
  if (!status) (void)platform::removeFile(dest);
  return status;
}

}  // namespace zelvar
