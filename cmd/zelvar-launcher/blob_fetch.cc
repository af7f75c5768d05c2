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
struct PartFile {
  platform::File file;
  platform::Sha256 hasher;
  int64_t size = 0;
};

// How restart points are noted while a blob decodes; `dir` null: not at all.
struct RestartNotes {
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
  bool badData = false;
};

Stored copyDecoded(gzip::Reader& in, const CountingReader* source, PartFile& t, int64_t limit,
                   RestartNotes& notes) {
  std::span<char> buf = copyBuffer();
  while (t.size < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - t.size, buf.size()));
    Result<size_t> got = in.read({buf.data(), want});
    if (!got) return {got.error(), source == nullptr || !source->readFailed};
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
Stored finish(gzip::Reader& in, const CountingReader* source, PartFile& t,
              const dist::FileEntry& file, const platform::Dir& dir, std::string_view name,
              RestartNotes& notes) {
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

Stored storeFrom(gzip::Source& blob, const CountingReader* source, const dist::FileEntry& file,
                 const platform::Dir& dir, std::string_view name, RestartNotes& notes) {
  Result<std::unique_ptr<gzip::Reader>> decoder = gzip::Reader::open(blob);
  if (!decoder) return {decoder.error(), source == nullptr || !source->readFailed};
  if (notes.dir != nullptr) (*decoder)->noteRestartPoints(notes.every);
  // A record of an earlier attempt describes another partial file.
  if (notes.dir != nullptr) (void)dir.remove(std::string(name) + kResumeSuffix);
  PartFile t;
  Result<platform::File> out = dir.createReplacing(std::string(name) + kPartSuffix, 0666);
  if (!out) return {out.error()};
  t.file = std::move(*out);
  return finish(**decoder, source, t, file, dir, name, notes);
}

// A partial fetch reopened to go on: its file, and the CRC of its member and
// the member's last 32 KiB before the restart point.
struct ReopenedPart {
  PartFile t;
  uint32_t crc = 0;
  std::string window;
};

// Opens the partial file of `p` for going on, never one that another name
// shares, and hashes again what it holds up to the restart point.
Status reopenPart(const platform::Dir& dir, std::string_view name, const PartialBlob& p,
                  ReopenedPart& r) {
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
Stored storeResumed(CountingReader& body, const dist::FileEntry& file, const platform::Dir& dir,
                    std::string_view name, const PartialBlob& p, ReopenedPart& r,
                    RestartNotes& notes) {
  if (Status cut = r.t.file.resizeTo(p.at.out); !cut) return {cut};
  Result<std::unique_ptr<gzip::Reader>> decoder = gzip::Reader::resume(body, p.at, r.window, r.crc);
  if (!decoder) return {decoder.error(), !body.readFailed};
  (*decoder)->noteRestartPoints(notes.every);
  notes.lastIn = p.at.in;
  return finish(**decoder, &body, r.t, file, dir, name, notes);
}

// A header value as a record keeps it: printable and short, else "".
std::string printableHeader(const std::string* value) {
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
  std::string etag = printableHeader(platform::findHeader(r.headers, "ETag"));
  if (!etag.starts_with("W/")) p.etag = etag;
  if (p.etag.empty()) {
    p.lastModified = printableHeader(platform::findHeader(r.headers, "Last-Modified"));
  }
  if (const std::string* cl = platform::findHeader(r.headers, "Content-Length")) {
    if (std::optional<int64_t> n = parseDecimal(*cl); n && *n >= 0) p.length = *n;
  }
  return p;
}

// Whether Content-Range in `headers` answers the range asked for `p`:
// "bytes A-B/L" with A where the partial fetch stopped and L its length
// when that is known.
bool answersRange(const platform::HttpHeaders& headers, const PartialBlob& p) {
  const std::string* range = platform::findHeader(headers, "Content-Range");
  if (range == nullptr || !range->starts_with("bytes ")) return false;
  std::string_view v = std::string_view(*range).substr(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  std::optional<int64_t> start = parseDecimal(v.substr(0, dash));
  if (!start || *start != p.kept()) return false;
  std::string_view length = v.substr(slash + 1);
  if (length == "*") return p.length < 0;
  std::optional<int64_t> total = parseDecimal(length);
  return total && (p.length < 0 || *total == p.length);
}

// A blob's partial fetch as a call of fetchBlob finds and leaves it: its
// record, its file reopened to go on, and the compressed bytes that
// `bytesHeld` counts for the blob, kept in step with what is on disk.
// Without `resumable` there is none, and a failure leaves nothing.
class PartialFetch {
 public:
  PartialFetch(const platform::Dir& dir, std::string_view name, const dist::FileEntry& file,
               bool resumable, std::atomic<int64_t>& bytesHeld)
      : dir_(dir), name_(name), size_(file.size), resumable_(resumable), bytesHeld_(bytesHeld) {
    if (resumable_) record_ = loadPartial(dir_, name_, size_);
    if (!record_) return;
    counted_ = record_->kept();
    // Before the request: hashing a large partial file again on a slow disk
    // takes longer than a response may stay unread.
    reopened_.emplace();
    if (!reopenPart(dir_, name_, *record_, *reopened_)) forget();
  }

  // The partial fetch to go on from; null when there is none.
  const PartialBlob* record() const { return record_ ? &*record_ : nullptr; }
  // Its file, reopened and hashed up to the restart point; only while
  // record() is not null.
  ReopenedPart& reopened() { return *reopened_; }
  // The first compressed byte still to come.
  int64_t kept() const { return record_ ? record_->kept() : 0; }

  // Gives the partial fetch up: its files go, and what `bytesHeld` counted
  // of them.
  void forget() {
    if (!record_) return;
    reopened_.reset();
    discardPartial(dir_, name_);
    bytesHeld_.fetch_sub(counted_);
    counted_ = 0;
    record_.reset();
  }

  // `n` compressed bytes arrived, which the body's reader added to
  // `bytesHeld`.
  void arrived(int64_t n) { counted_ += n; }

  // After the blob took its place: `bytesHeld` counts all of it.
  void succeeded() { reopened_.reset(); }

  // After a failed store: what the last record covers stays for the next
  // call, unless the data itself failed a check (`badData`); the rest goes,
  // and `bytesHeld` counts what stays.
  void failed(bool badData) {
    reopened_.reset();
    int64_t keep = 0;
    if (resumable_ && !badData) {
      if (std::optional<PartialBlob> p = loadPartial(dir_, name_, size_)) keep = p->kept();
    }
    if (keep == 0 && resumable_) discardPartial(dir_, name_);
    if (keep == 0 && !resumable_) (void)dir_.remove(std::string(name_) + kPartSuffix);
    bytesHeld_.fetch_sub(counted_ - keep);
    counted_ = keep;
  }

 private:
  const platform::Dir& dir_;
  std::string_view name_;
  int64_t size_;
  bool resumable_;
  std::atomic<int64_t>& bytesHeld_;
  std::optional<PartialBlob> record_;
  std::optional<ReopenedPart> reopened_;
  int64_t counted_ = 0;  // what bytesHeld_ counts for this blob
};

// A response to decode, and what it means.
struct Answer {
  platform::HttpResponse response;
  BlobReply meaning = BlobReply::kFail;
};

// Asks for the blob at `url`, for the rest of what `from` began when it is
// not null.
Result<platform::HttpResponse> requestBlob(const std::string& url, const PartialBlob* from,
                                           platform::RequestContext& ctx,
                                           const std::function<void(size_t)>& onReceived) {
  platform::HttpHeaders headers;
  if (from != nullptr) {
    headers.push_back({"Range", format("bytes=%d-", from->kept())});
    if (!from->validator().empty()) headers.push_back({"If-Range", from->validator()});
  }
  return net::sharedHttpClient().get(url, headers, ctx, onReceived);
}

// Asks for the rest of the partial fetch when there is one, and for the
// whole blob when there is none or the server will not serve that range,
// giving the partial fetch up then. The transport's error comes back as it
// is.
Result<Answer> askForBlob(const std::string& url, PartialFetch& partial,
                          platform::RequestContext& ctx,
                          const std::function<void(size_t)>& onReceived) {
  if (const PartialBlob* from = partial.record()) {
    // Closed before the whole blob is asked for.
    Result<platform::HttpResponse> resp = requestBlob(url, from, ctx, onReceived);
    if (!resp) return resp.error();
    BlobReply meaning = classifyReply(resp->status, resp->headers, from);
    if (meaning != BlobReply::kAskWhole) return Answer{std::move(*resp), meaning};
    partial.forget();
  }
  Result<platform::HttpResponse> resp = requestBlob(url, nullptr, ctx, onReceived);
  if (!resp) return resp.error();
  BlobReply meaning = classifyReply(resp->status, resp->headers, nullptr);
  return Answer{std::move(*resp), meaning};
}

}  // namespace

Result<size_t> CountingReader::read(std::span<char> buf) {
  if (bytesRead > limit) {
    return errorf("сжатый файл длиннее %s", countOf(limit, "байта", "байт", "байт"));
  }
  // One byte past the limit at most: enough to tell a stream that ends
  // there from one that goes on.
  uint64_t room = static_cast<uint64_t>(limit - bytesRead) + 1;
  if (buf.size() > room) buf = buf.first(static_cast<size_t>(room));
  Result<size_t> got = body.read(buf);
  if (!got) readFailed = true;
  if (got && *got > 0) {
    bytesRead += static_cast<int64_t>(*got);
    bytesHeld.fetch_add(static_cast<int64_t>(*got));
    if (received != nullptr) received->fetch_add(static_cast<int64_t>(*got));
    if (bytesRead > limit) {
      return errorf("сжатый файл длиннее %s", countOf(limit, "байта", "байт", "байт"));
    }
  }
  return got;
}

BlobReply classifyReply(int status, const platform::HttpHeaders& headers,
                        const PartialBlob* asked) {
  if (status == 200) return BlobReply::kWhole;
  if (asked != nullptr && status == 206 && answersRange(headers, *asked)) return BlobReply::kResume;
  if (asked != nullptr && (status == 206 || status == 416)) return BlobReply::kAskWhole;
  return BlobReply::kFail;
}

FetchResult fetchBlob(const std::string& baseURL, const dist::FileEntry& file,
                      std::atomic<int64_t>& bytesHeld, const platform::Dir& dir,
                      std::string_view name, bool resumable, std::atomic<int64_t>* received) {
  resumable = resumable && file.gzSize >= kResumableFrom;
  PartialFetch partial(dir, name, file, resumable, bytesHeld);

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
  // Closed before the watchdog cancels the request on the way out.
  Result<Answer> answer = askForBlob(baseURL + blobPath(file.sha256), partial, ctx, onReceived);
  if (!answer) return {0, answer.error()};
  if (answer->meaning == BlobReply::kFail) {
    return {0, errorf("сервер ответил %s", answer->response.statusText)};
  }
  // The whole blob came instead of the range: the one on the server is not
  // the one begun, or the server does not serve ranges.
  if (answer->meaning == BlobReply::kWhole) partial.forget();

  CountingReader body(*answer->response.body, bytesHeld,
                      dist::compressedLimit(file.size) - partial.kept(), received);
  RestartNotes notes;
  if (resumable) {
    notes.dir = &dir;
    notes.name = name;
    notes.record = partial.record() ? *partial.record() : describe(answer->response);
    notes.every = noteEvery(file.gzSize);
  }
  Stored stored =
      answer->meaning == BlobReply::kResume
          ? storeResumed(body, file, dir, name, *partial.record(), partial.reopened(), notes)
          : storeFrom(body, &body, file, dir, name, notes);
  partial.arrived(body.bytesRead);
  if (stored.status) {
    partial.succeeded();
  } else {
    partial.failed(stored.badData);
  }
  return {body.bytesRead, stored.status};
}

Status storeBlob(gzip::Source& blob, const dist::FileEntry& file, const platform::Dir& dir,
                 std::string_view name) {
  RestartNotes none;
  Stored s = storeFrom(blob, nullptr, file, dir, name, none);
  if (!s.status) (void)dir.remove(std::string(name) + kPartSuffix);
  return s.status;
}

}  // namespace zelvar
