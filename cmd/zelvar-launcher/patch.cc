#include "cmd/zelvar-launcher/patch.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "cmd/zelvar-launcher/blob_fetch.h"
#include "cmd/zelvar-launcher/messages.h"
#include "cmd/zelvar-launcher/partial_blob.h"
#include "cmd/zelvar-launcher/timings.h"
#include "internal/base/format.h"
#include "internal/base/parallel.h"
#include "internal/base/text.h"
#include "internal/delta/build.h"
#include "internal/delta/random_reader.h"
#include "internal/delta/rebuild.h"
#include "internal/delta/search.h"
#include "internal/dist/disk_names.h"
#include "internal/net/http_client.h"
#include "internal/net/watchdog.h"
#include "internal/platform/sha256.h"

namespace zelvar {
namespace {

constexpr int kIndexWorkers = 4;

// A patch is worth it only below this share of the whole blob, in tenths:
// every range is a request of its own, and a file fetched whole is a
// single stream.
constexpr int64_t kWorthTenths = 9;

// The most bytes an index of a blob of `gzSize` bytes may take: the
// publisher keeps it within a hundredth of the blob, and the slack covers
// rounding. A larger one is not fetched at all.
int64_t largestIndex(int64_t gzSize) { return gzSize / delta::kIndexShare + 4096; }

// The index blob of `job` as a file entry, for fetchBlob.
dist::FileEntry indexEntry(const dist::FileEntry& job) {
  return {job.path, job.index->size, job.index->sha256, job.index->gzSize};
}

// The index of `job` as the temp area holds it under its hash text, when
// it holds it whole and with that hash.
std::optional<std::string> readIndex(const platform::Dir& temp, const dist::BlobRef& ref) {
  Result<platform::File> file = temp.openRegular(ref.sha256);
  if (!file) return std::nullopt;
  Result<platform::FileInfo> info = file->stat();
  if (!info || info->size != ref.size) return std::nullopt;
  std::string bytes(static_cast<size_t>(ref.size), '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    Result<size_t> got = file->read({bytes.data() + have, bytes.size() - have});
    if (!got || *got == 0) return std::nullopt;
    have += *got;
  }
  platform::Sha256 hasher;
  hasher.update(bytes.data(), bytes.size());
  if (platform::hexDigest(hasher.finish()) != ref.sha256) return std::nullopt;
  return bytes;
}

// Whether the temp area holds the blob of `job` already, whole or begun:
// going on with it costs less than a patch.
bool blobBegun(const platform::Dir& temp, const dist::FileEntry& job) {
  Result<platform::FileInfo> info = temp.stat(job.sha256);
  if (info && info->isRegular) return true;
  return bytesOnDisk(temp, job.sha256, job) > 0;
}

// The file that stands at `path` in `game`, opened for reading through
// folders that are no links, when it is a regular file.
std::optional<platform::File> openOld(const platform::Dir& game, std::string_view path) {
  platform::DirChain chain(game);
  Result<platform::DirChain::Place> at = chain.place(path);
  if (!at) return std::nullopt;
  Result<platform::File> file = at->dir->openRegular(at->name);
  if (!file) return std::nullopt;
  return std::move(*file);
}

// How much of an old file is searched for the new content of `size`
// bytes: twice that and 64 MiB more.
int64_t largestOld(int64_t size) {
  constexpr int64_t kSlack = int64_t{64} << 20;
  return size > (INT64_MAX - kSlack) / 2 ? INT64_MAX : 2 * size + kSlack;
}

int searchThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

// Searches the old file for the blocks of `job`'s new content and plans
// the ranges; nullopt when the patch is not worth it or cannot be made.
std::optional<Patch> planOne(const dist::FileEntry& job, std::string_view indexBytes,
                             platform::File old) {
  Result<delta::Index> index = delta::parseIndex(indexBytes);
  // An index that describes another file than the entry is not used.
  if (!index || index->contentSize != job.size || index->blobSize != job.gzSize) {
    return std::nullopt;
  }
  Result<platform::FileInfo> info = old.stat();
  if (!info || info->size <= 0) return std::nullopt;
  delta::FileReader reader(old);
  // No further than an old release of the file can sensibly reach: a file
  // grown past that (a sparse one of terabytes) costs no more than this.
  const int64_t searched = std::min(info->size, largestOld(job.size));
  Result<std::vector<int64_t>> found = delta::findBlocks(*index, reader, searched, searchThreads());
  if (!found) return std::nullopt;
  delta::Plan plan = delta::makePlan(*index, std::move(*found));
  if (plan.fetchBytes * 10 >= job.gzSize * kWorthTenths) return std::nullopt;
  return Patch{std::move(*index), std::move(plan), std::move(old), job.index->gzSize};
}

// "bytes A-B/L" with exactly the range asked and the blob's length.
bool answersRange(const platform::HttpHeaders& headers, int64_t first, int64_t end,
                  int64_t length) {
  const std::string* range = platform::findHeader(headers, "Content-Range");
  return range != nullptr && *range == format("bytes %d-%d/%d", first, end - 1, length);
}

// A validator for If-Range from a response: a strong ETag, or else the
// Last-Modified date; "" when it has neither.
std::string validatorOf(const platform::HttpHeaders& headers) {
  const std::string* etag = platform::findHeader(headers, "ETag");
  if (etag != nullptr && !etag->empty() && !etag->starts_with("W/")) return *etag;
  const std::string* date = platform::findHeader(headers, "Last-Modified");
  return date != nullptr ? *date : "";
}

// The ranges of one patch, fetched one request at a time as the rebuild
// asks for them, each under a stall watchdog of its own.
class RangeFetcher : public delta::RangeSource {
 public:
  RangeFetcher(std::string url, const dist::FileEntry& file, const delta::Plan& plan,
               std::atomic<int64_t>& bytesHeld, std::atomic<int64_t>& received)
      : url_(std::move(url)),
        file_(file),
        plan_(plan),
        bytesHeld_(bytesHeld),
        received_(received) {}
  ~RangeFetcher() override { close(); }

  Result<std::unique_ptr<gzip::Source>> open(size_t range) override {
    close();
    const delta::FetchRange& r = plan_.ranges.at(range);
    ctx_ = std::make_unique<platform::RequestContext>();
    meter_ = std::make_unique<net::TransferMeter>();
    watchdog_ = std::make_unique<net::StallWatchdog>(
        *ctx_, *meter_,
        net::StallLimits{timings().stallTimeout, timings().speedWindow, timings().speedFloor});
    platform::HttpHeaders headers{{"Range", format("bytes=%d-%d", r.firstByte, r.endByte - 1)}};
    if (!validator_.empty()) headers.push_back({"If-Range", validator_});
    net::TransferMeter* meter = meter_.get();
    Result<platform::HttpResponse> resp = net::sharedHttpClient().get(
        url_, headers, *ctx_, [meter](size_t n) { meter->received(static_cast<int64_t>(n)); });
    if (!resp) {
      transferFailed = true;
      return resp.error();
    }
    if (resp->status != 206 || !answersRange(resp->headers, r.firstByte, r.endByte, file_.gzSize)) {
      return errorf("сервер ответил %s вместо части файла", resp->statusText);
    }
    if (validator_.empty()) validator_ = validatorOf(resp->headers);
    response_ = std::move(*resp);
    auto reading = std::make_unique<Reading>(*this, *response_->body, r.endByte - r.firstByte);
    body_ = &reading->body;
    return std::unique_ptr<gzip::Source>(std::move(reading));
  }

  // Compressed bytes received for the patch, all ranges together.
  int64_t bytesRead() const { return bytesRead_ + (body_ != nullptr ? body_->bytesRead : 0); }
  // A request or a body read failed: trying again may mend it.
  bool transferFailed = false;

 private:
  // The reader of a range's body that the rebuild gets, and releases
  // before it opens the next: it tells the fetcher of a failed read, and
  // what it read once it is done.
  struct Reading : gzip::Source {
    Reading(RangeFetcher& owner, platform::HttpBody& from, int64_t length)
        : owner(owner), body(from, owner.bytesHeld_, length, &owner.received_) {}
    ~Reading() override {
      owner.bytesRead_ += body.bytesRead;
      owner.body_ = nullptr;
    }
    Result<size_t> read(std::span<char> buf) override {
      Result<size_t> got = body.read(buf);
      if (!got && body.readFailed) owner.transferFailed = true;
      return got;
    }
    RangeFetcher& owner;
    CountingReader body;
  };

  // Ends the request under way: its body first, then its watchdog, then
  // its context, each outliving what uses it.
  void close() {
    response_.reset();
    watchdog_.reset();
    ctx_.reset();
    meter_.reset();
  }

  const std::string url_;
  const dist::FileEntry& file_;
  const delta::Plan& plan_;
  std::atomic<int64_t>& bytesHeld_;
  std::atomic<int64_t>& received_;
  std::string validator_;
  std::unique_ptr<platform::RequestContext> ctx_;
  std::unique_ptr<net::TransferMeter> meter_;
  std::unique_ptr<net::StallWatchdog> watchdog_;
  std::optional<platform::HttpResponse> response_;
  const CountingReader* body_ = nullptr;  // of the range being read, if any
  int64_t bytesRead_ = 0;                 // of the ranges read before
};

// The rebuilt content on its way into the partial file.
struct Output {
  platform::File file;
  platform::Sha256 hasher;
  int64_t size = 0;
};

}  // namespace

PatchPlanning planPatches(const std::string& baseURL, const platform::Dir& game,
                          const platform::Dir& temp, const std::vector<dist::FileEntry>& jobs,
                          std::atomic<int64_t>& received) {
  // The jobs worth a look, each with its old file.
  struct Candidate {
    const dist::FileEntry* job;
    platform::File old;
    std::optional<std::string> index;
  };
  std::vector<Candidate> candidates;
  for (const dist::FileEntry& job : jobs) {
    if (!job.index || job.index->size > largestIndex(job.gzSize)) continue;
    if (blobBegun(temp, job)) continue;
    std::optional<platform::File> old = openOld(game, job.path);
    if (!old) continue;
    candidates.push_back({&job, std::move(*old), std::nullopt});
  }
  PatchPlanning out;
  if (candidates.empty()) return out;
  say("Сравниваю с новой версией: %s…\n", filesCount(static_cast<int64_t>(candidates.size())));

  // The indexes, four at a time; one that does not come is no patch.
  std::atomic<int64_t> indexBytes{0};
  forEachParallel(inOrder(candidates.size()), kIndexWorkers, [&](size_t i, int) {
    Candidate& c = candidates[i];
    const dist::BlobRef& ref = *c.job->index;
    c.index = readIndex(temp, ref);
    if (!c.index) {
      std::atomic<int64_t> held{0};
      FetchResult r = fetchBlob(baseURL, indexEntry(*c.job), held, temp, ref.sha256,
                                /*resumable=*/false, &received);
      if (r.status) c.index = readIndex(temp, ref);
    }
    if (c.index) indexBytes.fetch_add(ref.gzSize);
    return true;
  });
  out.indexBytes = indexBytes.load();

  // One search at a time, each on every core.
  for (Candidate& c : candidates) {
    if (!c.index) continue;
    std::optional<Patch> patch = planOne(*c.job, *c.index, std::move(c.old));
    if (patch) out.patches.emplace(c.job->sha256, std::move(*patch));
  }
  return out;
}

PatchResult fetchPatch(const std::string& baseURL, const dist::FileEntry& file, Patch& patch,
                       const platform::Dir& temp, std::atomic<int64_t>& bytesHeld,
                       std::atomic<int64_t>& received) {
  const std::string part = file.sha256 + kPartSuffix;
  RangeFetcher ranges(baseURL + blobPath(file.sha256), file, patch.plan, bytesHeld, received);
  auto fail = [&](Error e, bool wholeInstead) {
    (void)temp.remove(part);
    bytesHeld.fetch_sub(ranges.bytesRead());
    return PatchResult{std::move(e), wholeInstead};
  };

  Result<platform::File> created = temp.createReplacing(part, 0666);
  if (!created) return fail(created.error(), false);
  Output out{std::move(*created), {}, 0};
  delta::FileReader old(patch.old);
  Status rebuilt = delta::rebuild(patch.index, patch.plan, old, ranges,
                                  [&out](std::span<const char> piece) -> Status {
                                    if (Status w = out.file.write(piece); !w) return w;
                                    out.hasher.update(piece.data(), piece.size());
                                    out.size += static_cast<int64_t>(piece.size());
                                    return {};
                                  });
  // On its way to the disk, where the install waits for it before moving
  // it into place.
  if (rebuilt) rebuilt = out.file.startSync();
  Status closed = out.file.close();
  if (!rebuilt) return fail(rebuilt.error(), !ranges.transferFailed);
  if (!closed) return fail(closed.error(), false);
  if (out.size != file.size)
    return fail(errorf("размер %d, ожидался %d", out.size, file.size), true);
  if (platform::hexDigest(out.hasher.finish()) != file.sha256) {
    return fail(Error("хеш не сходится"), true);
  }
  if (Status renamed = temp.rename(part, temp, file.sha256); !renamed) {
    return fail(renamed.error(), false);
  }
  return {};
}

}  // namespace zelvar
