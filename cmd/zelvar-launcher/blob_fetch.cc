#include "cmd/zelvar-launcher/blob_fetch.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/partial_blob.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/dist/disk_names.h"
#include "internal/net/http_client.h"
#include "internal/net/watchdog.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Restart points are noted this often, in compressed bytes: about 32
// times a blob, so that a cut costs at most a thirty-second of it again and
// noting costs nothing to speak of.
int64_t noteEvery(int64_t gzSize) { return std::clamp<int64_t>(gzSize / 32, 256 << 10, 8 << 20); }

// One buffer per thread, kept: a fresh one per blob costs more than a small
// blob's whole transfer.
std::span<char> copyBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  return {buffer.get(), kCopyBuffer};
}

// Where decoded bytes go: the partial file, and the hash of all it holds.
struct Target {
  platform::File file;
  platform::Sha256 hasher;
  int64_t size = 0;
};

// How restart points are noted while a blob decodes; `dir` null: not at all.
struct Notes {
  const platform::Dir* dir = nullptr;
  std::string_view name;
  PartialBlob record;  // what the server said of the blob; `at` is filled in
  int64_t every = 0;
  int64_t lastIn = 0;  // the compressed offset noted last
};

// The outcome of decoding, and whether the data itself failed a check: a
// partial fetch of it is then no good for going on.
struct Stored {
  Status status;
  bool suspect = false;
};

Stored copyDecoded(gzip::Reader& in, const CountingReader* source, Target& t, int64_t limit,
                   Notes& notes) {
  std::span<char> buf = copyBuffer();
  while (t.size < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - t.size, buf.size()));
    Result<size_t> got = in.read({buf.data(), want});
    if (!got) return {got.error(), source == nullptr || !source->failed};
    if (*got == 0) break;
    if (Status w = t.file.write({buf.data(), *got}); !w) return {w};
    t.hasher.update(buf.data(), *got);
    t.size += static_cast<int64_t>(*got);
    const std::optional<gzip::RestartPoint>& at = in.restartPoint();
    if (notes.dir != nullptr && at && at->in - notes.lastIn >= notes.every) {
      notes.record.at = *at;
      // A record that cannot be written only costs the chance to go on.
      if (savePartial(*notes.dir, notes.name, notes.record)) notes.lastIn = at->in;
    }
  }
  return {};
}

// Decodes the rest of the stream into `t`, checks the whole, and renames the
// partial file to `name`.
Stored finish(gzip::Reader& in, const CountingReader* source, Target& t, const dist::File& file,
              const platform::Dir& dir, std::string_view name, Notes& notes) {
  // One byte past `size`: a stream of exactly `size` bytes is read to its end,
  // where the last member's trailer is checked; a longer one shows itself.
  int64_t limit = file.size < INT64_MAX ? file.size + 1 : file.size;
  Stored s = copyDecoded(in, source, t, limit, notes);
  // On its way to the disk, where the install waits for it before moving
  // it into place.
  if (s.status) s.status = t.file.startSync();
  Status closed = t.file.close();
  if (!s.status) return s;
  if (!closed) return {closed};
  if (t.size != file.size) return {errorf("размер %d, ожидался %d", t.size, file.size), true};
  if (platform::hexDigest(t.hasher.finish()) != file.sha256) {
    return {Error("хеш не сходится"), true};
  }
  std::string part = std::string(name) + kPartSuffix;
  if (Status renamed = dir.rename(part, dir, name); !renamed) return {renamed};
  if (notes.dir != nullptr) (void)dir.remove(std::string(name) + kResumeSuffix);
  return {};
}

Stored storeFrom(gzip::Source& blob, const CountingReader* source, const dist::File& file,
                 const platform::Dir& dir, std::string_view name, Notes& notes) {
  Result<std::unique_ptr<gzip::Reader>> decoder = gzip::Reader::open(blob);
  if (!decoder) return {decoder.error(), source == nullptr || !source->failed};
  if (notes.dir != nullptr) (*decoder)->noteRestartPoints(notes.every);
  // A record of an earlier attempt describes another partial file.
  if (notes.dir != nullptr) (void)dir.remove(std::string(name) + kResumeSuffix);
  Target t;
  Result<platform::File> out = dir.createAfresh(std::string(name) + kPartSuffix, 0666);
  if (!out) return {out.error()};
  t.file = std::move(*out);
  return finish(**decoder, source, t, file, dir, name, notes);
}

// A partial fetch being taken up: its file, and the CRC of its member and
// the member's last 32 KiB before the restart point.
struct Resumed {
  Target t;
  uint32_t crc = 0;
  std::string window;
};

// Opens the partial file of `p` for going on, never one that another name
// shares, and hashes again what it holds up to the restart point.
Status takeUp(const platform::Dir& dir, std::string_view name, const PartialBlob& p, Resumed& r) {
  const std::string part = std::string(name) + kPartSuffix;
  Result<platform::File> file = dir.openSoleForUpdate(part);
  if (!file) return file.error();
  r.t.file = std::move(*file);
  std::span<char> buf = copyBuffer();
  while (r.t.size < p.at.out) {
    size_t want = static_cast<size_t>(std::min<int64_t>(p.at.out - r.t.size, buf.size()));
    Result<size_t> got = r.t.file.read({buf.data(), want});
    if (!got) return got.error();
    if (*got == 0) return Error(format("%s: короче своей записи", part));
    std::string_view piece(buf.data(), *got);
    r.t.hasher.update(piece.data(), piece.size());
    if (int64_t end = r.t.size + static_cast<int64_t>(*got); end > p.at.memberOut) {
      std::string_view member =
          piece.substr(static_cast<size_t>(std::max<int64_t>(0, p.at.memberOut - r.t.size)));
      r.crc = gzip::crc32(r.crc, member);
      r.window += member;
      if (r.window.size() > 2 * gzip::kWindowSize) {
        r.window.erase(0, r.window.size() - gzip::kWindowSize);
      }
    }
    r.t.size += static_cast<int64_t>(*got);
  }
  if (r.window.size() > gzip::kWindowSize) r.window.erase(0, r.window.size() - gzip::kWindowSize);
  return {};
}

// Goes on with the partial fetch `p` taken up in `r`: its file is cut to the
// restart point, and the body delivers the rest from there.
Stored storeResumed(CountingReader& body, const dist::File& file, const platform::Dir& dir,
                    std::string_view name, const PartialBlob& p, Resumed& r, Notes& notes) {
  if (Status cut = r.t.file.resizeTo(p.at.out); !cut) return {cut};
  Result<std::unique_ptr<gzip::Reader>> decoder = gzip::Reader::resume(body, p.at, r.window, r.crc);
  if (!decoder) return {decoder.error(), !body.failed};
  (*decoder)->noteRestartPoints(notes.every);
  notes.lastIn = p.at.in;
  return finish(**decoder, &body, r.t, file, dir, name, notes);
}

// A header value worth keeping in a record: printable and short.
std::string keepable(const std::string* value) {
  if (value == nullptr || value->empty() || value->size() > 1024) return "";
  for (char c : *value) {
    if (c < 0x20 || c > 0x7e) return "";
  }
  return *value;
}

// What a whole (200) response says of the blob, for a later range request.
PartialBlob describe(const platform::HttpResponse& r) {
  PartialBlob p;
  // A weak ETag may not stand in If-Range.
  std::string etag = keepable(platform::findHeader(r.headers, "ETag"));
  if (!etag.starts_with("W/")) p.etag = etag;
  if (p.etag.empty()) p.lastModified = keepable(platform::findHeader(r.headers, "Last-Modified"));
  if (const std::string* cl = platform::findHeader(r.headers, "Content-Length")) {
    if (std::optional<int64_t> n = parseDecimal(*cl); n && *n >= 0) p.length = *n;
  }
  return p;
}

// Whether a 206 answers the range asked for `p`: "bytes A-B/L" with A where
// the partial fetch stopped and L its length when that is known.
bool answersRange(const platform::HttpResponse& r, const PartialBlob& p) {
  const std::string* range = platform::findHeader(r.headers, "Content-Range");
  if (range == nullptr || !range->starts_with("bytes ")) return false;
  std::string_view v = std::string_view(*range).substr(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  std::optional<int64_t> first = parseDecimal(v.substr(0, dash));
  if (!first || *first != p.kept()) return false;
  std::string_view length = v.substr(slash + 1);
  if (length == "*") return p.length < 0;
  std::optional<int64_t> total = parseDecimal(length);
  return total && (p.length < 0 || *total == p.length);
}

}  // namespace

Result<size_t> CountingReader::read(std::span<char> buf) {
  if (n > limit) return errorf("сжатый файл длиннее %s", countOf(limit, "байта", "байт", "байт"));
  // One byte past the limit at most: enough to tell a stream that ends
  // there from one that goes on.
  uint64_t room = static_cast<uint64_t>(limit - n) + 1;
  if (buf.size() > room) buf = buf.first(static_cast<size_t>(room));
  Result<size_t> got = r.read(buf);
  if (!got) failed = true;
  if (got && *got > 0) {
    n += static_cast<int64_t>(*got);
    done.fetch_add(static_cast<int64_t>(*got));
    if (received != nullptr) received->fetch_add(static_cast<int64_t>(*got));
    if (n > limit) return errorf("сжатый файл длиннее %s", countOf(limit, "байта", "байт", "байт"));
  }
  return got;
}

FetchResult fetchBlob(const std::string& baseURL, const dist::File& file,
                      std::atomic<int64_t>& done, const platform::Dir& dir, std::string_view name,
                      bool resumable, std::atomic<int64_t>* received) {
  resumable = resumable && file.gzSize >= kResumableFrom;
  std::optional<PartialBlob> partial;
  if (resumable) partial = loadPartial(dir, name, file.size);
  // What `done` counts for this blob: what is on disk, and what arrives.
  int64_t counted = partial ? partial->kept() : 0;
  std::optional<Resumed> resumed;
  auto forget = [&] {
    resumed.reset();
    discardPartial(dir, name);
    done.fetch_sub(counted);
    counted = 0;
    partial.reset();
  };
  // Before the request: hashing a large partial file again on a slow disk
  // takes longer than a response may stay unread.
  if (partial) {
    resumed.emplace();
    if (!takeUp(dir, name, *partial, *resumed)) forget();
  }

  platform::RequestContext ctx;
  net::TransferMeter meter;
  const std::function<void(size_t)> onReceived = [&meter](size_t bytes) {
    meter.received(static_cast<int64_t>(bytes));
  };
  // Watching from the first connection on: a server that never answers, or
  // a redirect whose body never comes, must end like a stall, not wait for
  // ever.
  net::StallWatchdog watchdog(
      ctx, meter, {timings().stallTimeout, timings().speedWindow, timings().speedFloor});
  const std::string url = baseURL + blobPath(file.sha256);
  FetchResult res;
  Stored stored;
  // A range the server will not serve is asked for again as a whole blob.
  for (int request = 0; request < 2; ++request) {
    platform::HttpHeaders headers;
    if (partial) {
      headers.push_back({"Range", format("bytes=%d-", partial->kept())});
      if (!partial->validator().empty()) headers.push_back({"If-Range", partial->validator()});
    }
    // Closed before the watchdog cancels the request on the way out.
    Result<platform::HttpResponse> resp =
        net::sharedHttpClient().get(url, headers, ctx, onReceived);
    if (!resp) return {res.received, resp.error()};
    bool resumes = partial && resp->status == 206 && answersRange(*resp, *partial);
    if (partial && !resumes && (resp->status == 206 || resp->status == 416)) {
      forget();
      continue;
    }
    if (!resumes && resp->status != 200) {
      return {res.received, errorf("сервер ответил %s", resp->statusText)};
    }
    // The whole blob came instead of the range: the one on the server is
    // not the one begun, or the server does not serve ranges.
    if (partial && !resumes) forget();

    CountingReader counter(*resp->body, done,
                           dist::compressedLimit(file.size) - (partial ? partial->kept() : 0),
                           received);
    Notes notes;
    if (resumable) {
      notes.dir = &dir;
      notes.name = name;
      notes.record = partial ? *partial : describe(*resp);
      notes.every = noteEvery(file.gzSize);
    }
    stored = resumes ? storeResumed(counter, file, dir, name, *partial, *resumed, notes)
                     : storeFrom(counter, &counter, file, dir, name, notes);
    res.received += counter.n;
    counted += counter.n;
    break;
  }
  res.status = stored.status;
  resumed.reset();
  if (!stored.status) {
    // Kept: what the last record covers, unless the data itself failed.
    int64_t keep = 0;
    if (resumable && !stored.suspect) {
      if (std::optional<PartialBlob> p = loadPartial(dir, name, file.size)) keep = p->kept();
    }
    if (keep == 0 && resumable) discardPartial(dir, name);
    if (keep == 0 && !resumable) (void)dir.remove(std::string(name) + kPartSuffix);
    done.fetch_sub(counted - keep);
  }
  return res;
}

Status storeBlob(gzip::Source& blob, const dist::File& file, const platform::Dir& dir,
                 std::string_view name) {
  Notes none;
  Stored s = storeFrom(blob, nullptr, file, dir, name, none);
  if (!s.status) (void)dir.remove(std::string(name) + kPartSuffix);
  return s.status;
}

}  // namespace zelvar
