#include "cmd/zelvar-publish/blobs.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/zelvar-publish/progress.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/dist/disk_names.h"
#include "internal/gzip/gzip.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace zelvar::publish {
namespace {

constexpr size_t kDictSize = 32 * 1024;  // deflate's window
constexpr int kLevel = 9;                // compressed once, downloaded many times
constexpr int64_t kPiece = kPieceSize;
// Magic, deflate, no flags, time 0, "slowest" (level 9), OS unknown.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};

// A buffer pair that carries one piece from the reader to a writer.
struct Slot {
  std::vector<char> in = std::vector<char>(kDictSize + kPieceSize);  // dictionary, then piece
  std::vector<char> out;
};

struct Piece {
  size_t job = 0;
  int64_t index = 0;
  Slot* slot = nullptr;
  size_t dictLen = 0;
  size_t len = 0;
  bool last = false;
  size_t outLen = 0;
  uint32_t crc = 0;
};

// One blob in the making. Pieces come back compressed in any order; the
// thread that brings the one next in line writes it and every piece that
// follows it in line, so that one thread at a time writes the blob.
struct Blob {
  Mutex mu;
  std::map<int64_t, Piece> ready GUARDED_BY(mu);
  int64_t next GUARDED_BY(mu) = 0;  // the index of the piece to write next
  bool writing GUARDED_BY(mu) = false;
  int64_t pieces = 0;  // set before the first piece is queued
  // Touched only by the thread that writes (handed on under `mu`), and by
  // the cleanup once every thread has ended.
  std::optional<platform::FileReplacement> out;
  std::unique_ptr<platform::Sha256> sha;
  uLong crc = 0;
  int64_t size = 0;
  int64_t gzSize = 0;
};

void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The bytes of a blob, for the decoder.
class FileSource : public gzip::Source {
 public:
  explicit FileSource(platform::File& file) : file_(file) {}
  Result<size_t> read(std::span<char> buf) override { return file_.read(buf); }

 private:
  platform::File& file_;
};

// Fills `buf` from `in`; false when the file ends first.
Result<bool> readFull(platform::File& in, std::span<char> buf) {
  while (!buf.empty()) {
    Result<size_t> n = in.read(buf);
    if (!n) return n.error();
    if (*n == 0) return false;
    buf = buf.subspan(*n);
  }
  return true;
}

// Deflates p's piece into its slot's `out`, as the piece of a blob.
void deflatePiece(z_stream& zs, Piece& p) {
  Slot& s = *p.slot;
  deflateReset(&zs);
  Bytef* in = reinterpret_cast<Bytef*>(s.in.data());
  if (p.dictLen > 0) deflateSetDictionary(&zs, in, static_cast<uInt>(p.dictLen));
  zs.next_in = in + p.dictLen;
  zs.avail_in = static_cast<uInt>(p.len);
  s.out.resize(deflateBound(&zs, static_cast<uLong>(p.len)) + 64);
  size_t produced = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(s.out.data() + produced);
    zs.avail_out = static_cast<uInt>(s.out.size() - produced);
    const int ret = deflate(&zs, p.last ? Z_FINISH : Z_SYNC_FLUSH);
    produced = s.out.size() - zs.avail_out;
    if (p.last ? ret == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out != 0) break;
    s.out.resize(s.out.size() * 2);
  }
  p.outLen = produced;
  p.crc = static_cast<uint32_t>(crc32(0, in + p.dictLen, static_cast<uInt>(p.len)));
}

class Pipeline {
 public:
  Pipeline(const platform::Dir& blobDir, std::vector<BlobJob>& work, int jobs, Progress& progress)
      : blobDir_(blobDir), work_(work), jobs_(jobs), progress_(progress) {
    for (size_t i = 0; i < work.size(); ++i) blobs_.push_back(std::make_unique<Blob>());
    // Enough pieces in flight that a slow one does not hold up every
    // thread while later ones wait to be written in order.
    for (int i = 0; i < 4 * jobs + 2; ++i) {
      slots_.push_back(std::make_unique<Slot>());
      free_.push_back(slots_.back().get());
    }
  }

  Status run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < jobs_; ++i) threads.emplace_back([this] { compressLoop(); });
    std::vector<int64_t> sizes;
    sizes.reserve(work_.size());
    for (const BlobJob& job : work_) sizes.push_back(job.file->size);
    for (size_t j : readingOrder(sizes)) {
      if (failed_) break;
      if (Status s = readContent(j); !s) fail(j, s.error());
    }
    {
      MutexLock hold(mu_);
      readingDone_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads) t.join();
    cleanUp();
    MutexLock hold(mu_);
    if (error_) return *error_;
    return {};
  }

 private:
  // Reads content j piece by piece into free slots and queues the pieces.
  Status readContent(size_t j) {
    const SourceFile& f = *work_[j].file;
    blobs_[j]->pieces = f.size <= 0 ? 1 : (f.size - 1) / kPiece + 1;
    // The file that was hashed, or a failure: what is compressed is then
    // hashed again, and must come out the same.
    Result<platform::File> in = reader_.open(f);
    if (!in) return in.error();
    std::vector<char> tail(kDictSize);
    size_t tailLen = 0;
    for (int64_t i = 0; i < blobs_[j]->pieces; ++i) {
      Slot* slot = takeSlot();
      if (slot == nullptr) return {};  // given up elsewhere
      const size_t len = static_cast<size_t>(std::min<int64_t>(kPiece, f.size - i * kPiece));
      std::memcpy(slot->in.data(), tail.data(), tailLen);
      Result<bool> full = readFull(*in, {slot->in.data() + tailLen, len});
      if (!full || !*full) {
        giveSlot(slot);
        return full ? changedError(f) : full.error();
      }
      const size_t total = tailLen + len;
      const size_t keep = std::min(kDictSize, total);
      std::memmove(tail.data(), slot->in.data() + total - keep, keep);
      push({j, i, slot, tailLen, len, i + 1 == blobs_[j]->pieces});
      tailLen = keep;
    }
    char extra;
    Result<size_t> more = in->read({&extra, 1});
    if (!more) return more.error();
    if (*more > 0) return changedError(f);
    return {};
  }

  void push(const Piece& p) EXCLUDES(mu_) {
    {
      MutexLock hold(mu_);
      queue_.push_back(p);
    }
    queued_.notify_one();
  }

  void compressLoop() {
    z_stream zs{};
    // Raw deflate: the gzip wrapping is written around the pieces.
    const bool ready = deflateInit2(&zs, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    while (std::optional<Piece> queued = takeQueued()) {
      Piece& p = *queued;
      if (failed_) {
        giveSlot(p.slot);
        continue;
      }
      if (!ready) {
        giveSlot(p.slot);
        fail(p.job, Error("gzip: out of memory"));
        continue;
      }
      deflatePiece(zs, p);
      progress_.add(0, static_cast<int64_t>(p.len));
      deliver(p);
    }
    deflateEnd(&zs);
  }

  // The piece first in the queue, waiting for one; none once the queue is
  // empty and the reading done.
  std::optional<Piece> takeQueued() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    while (queue_.empty() && !readingDone_) queued_.wait(mu_);
    if (queue_.empty()) return std::nullopt;
    Piece p = queue_.front();
    queue_.pop_front();
    return p;
  }

  void deliver(const Piece& p) {
    Blob& b = *blobs_[p.job];
    {
      MutexLock hold(b.mu);
      b.ready.emplace(p.index, p);
      if (b.writing) return;
      b.writing = true;
    }
    // This thread writes until the piece next in line is not back yet.
    while (std::optional<Piece> q = takeNextInLine(b)) {
      if (!failed_) {
        Status s = writePiece(b, *q);
        if (s && q->last) s = finishBlob(b, work_[q->job]);
        if (!s) fail(q->job, s.error());
      }
      giveSlot(q->slot);
    }
  }

  // The piece next in line of `b`, when it is back; otherwise none, and the
  // writing is handed on to the thread that brings it.
  static std::optional<Piece> takeNextInLine(Blob& b) EXCLUDES(b.mu) {
    MutexLock hold(b.mu);
    auto it = b.ready.find(b.next);
    if (it == b.ready.end()) {
      b.writing = false;
      return std::nullopt;
    }
    Piece q = it->second;
    b.ready.erase(it);
    ++b.next;
    return q;
  }

  Status writePiece(Blob& b, const Piece& q) {
    const BlobJob& job = work_[q.job];
    if (!b.out) {
      Result<platform::FileReplacement> out =
          platform::FileReplacement::start(blobDir_, job.name, job.name + kTempSuffix, 0644);
      if (!out) return out.error();
      b.out = std::move(*out);
      b.sha = std::make_unique<platform::Sha256>();
      if (Status s = b.out->file().write({reinterpret_cast<const char*>(kHeader), sizeof kHeader});
          !s) {
        return s;
      }
      b.gzSize = sizeof kHeader;
    }
    if (Status s = b.out->file().write({q.slot->out.data(), q.outLen}); !s) return s;
    b.sha->update(q.slot->in.data() + q.dictLen, q.len);
    b.crc = crc32_combine(b.crc, q.crc, static_cast<z_off_t>(q.len));
    b.size += static_cast<int64_t>(q.len);
    b.gzSize += static_cast<int64_t>(q.outLen);
    return {};
  }

  Status finishBlob(Blob& b, BlobJob& job) {
    unsigned char trailer[8];
    putLE32(trailer, static_cast<uint32_t>(b.crc));
    putLE32(trailer + 4, static_cast<uint32_t>(b.size));  // the size modulo 2^32
    if (Status s = b.out->file().write({reinterpret_cast<const char*>(trailer), sizeof trailer});
        !s) {
      return s;
    }
    b.gzSize += sizeof trailer;
    if (b.size != job.file->size || platform::hexDigest(b.sha->finish()) != job.file->sha256) {
      return changedError(*job.file);
    }
    if (Status s = b.out->commit(platform::Durability::kWritten); !s) return s;
    job.gzSize = b.gzSize;
    progress_.add(1, 0);
    return {};
  }

  Slot* takeSlot() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    while (!failed_ && free_.empty()) freed_.wait(mu_);
    if (failed_) return nullptr;
    Slot* s = free_.back();
    free_.pop_back();
    return s;
  }

  void giveSlot(Slot* s) EXCLUDES(mu_) {
    {
      MutexLock hold(mu_);
      free_.push_back(s);
    }
    freed_.notify_one();
  }

  void fail(size_t job, const Error& e) EXCLUDES(mu_) {
    {
      MutexLock hold(mu_);
      if (!error_) error_ = errorf("writing the blob of %s: %w", work_[job].file->path, e);
      failed_ = true;
    }
    freed_.notify_all();
  }

  // Every thread has ended: temporary files of blobs not finished go.
  void cleanUp() {
    for (size_t j = 0; j < blobs_.size(); ++j) {
      Blob& b = *blobs_[j];
      if (b.out) b.out->abandon();
    }
  }

  const platform::Dir& blobDir_;
  std::vector<BlobJob>& work_;
  const int jobs_;
  SourceReader reader_;  // the calling thread's
  Progress& progress_;
  std::vector<std::unique_ptr<Blob>> blobs_;
  std::vector<std::unique_ptr<Slot>> slots_;

  Mutex mu_;
  std::condition_variable_any queued_;
  std::condition_variable_any freed_;
  std::deque<Piece> queue_ GUARDED_BY(mu_);
  bool readingDone_ GUARDED_BY(mu_) = false;
  std::vector<Slot*> free_ GUARDED_BY(mu_);
  std::optional<Error> error_ GUARDED_BY(mu_);
  std::atomic<bool> failed_{false};
};

}  // namespace

Status writeBlobs(const platform::Dir& blobDir, std::vector<BlobJob>& work, int jobs,
                  Progress& progress) {
  if (work.empty()) return {};
  return Pipeline(blobDir, work, std::max(jobs, 1), progress).run();
}

Result<std::string> blobOf(std::string_view content) {
  z_stream zs{};
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: out of memory");
  }
  const int64_t size = static_cast<int64_t>(content.size());
  const int64_t pieces = size == 0 ? 1 : (size - 1) / kPiece + 1;
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  Slot slot;
  uLong crc = 0;
  for (int64_t i = 0; i < pieces; ++i) {
    const int64_t start = i * kPiece;
    const size_t dictLen = static_cast<size_t>(std::min<int64_t>(kDictSize, start));
    const size_t len = static_cast<size_t>(std::min<int64_t>(kPiece, size - start));
    if (dictLen + len > 0) {
      std::memcpy(slot.in.data(), content.data() + start - dictLen, dictLen + len);
    }
    Piece p{0, i, &slot, dictLen, len, i + 1 == pieces};
    deflatePiece(zs, p);
    out.append(slot.out.data(), p.outLen);
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(len));
  }
  deflateEnd(&zs);
  unsigned char trailer[8];
  putLE32(trailer, static_cast<uint32_t>(crc));
  putLE32(trailer + 4, static_cast<uint32_t>(size));
  out.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
  return out;
}

Result<platform::StreamDigest> decodeBlob(platform::File& blob, int64_t limit,
                                          std::string* content) {
  FileSource source(blob);
  return decodeStream(source, limit, content);
}

Result<platform::StreamDigest> decodeStream(gzip::Source& source, int64_t limit,
                                            std::string* content) {
  Result<std::unique_ptr<gzip::Reader>> reader = gzip::Reader::open(source);
  if (!reader) return reader.error();
  int64_t left = limit;
  return platform::hashStream([&](std::span<char> buf) -> Result<size_t> {
    if (left <= 0) return size_t{0};
    Result<size_t> n = (*reader)->read(
        buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left))));
    if (n) {
      left -= static_cast<int64_t>(*n);
      if (content != nullptr) content->append(buf.data(), *n);
    }
    return n;
  });
}

std::optional<int64_t> provenBlobSize(const platform::Dir& blobDir, std::string_view name,
                                      const SourceFile& f) {
  Result<platform::File> in = blobDir.openRegular(name);
  if (!in) return std::nullopt;
  Result<platform::FileInfo> info = in->stat();
  // Deflate adds a few bytes to every 64 KiB it cannot compress; a blob
  // far larger is no blob of this tool's, and is not worth decoding.
  if (!info || info->size > f.size + f.size / 1024 + 4096) return std::nullopt;
  // One byte past the size tells a blob that holds more; then the decoder
  // is asked for nothing further.
  Result<platform::StreamDigest> got = decodeBlob(*in, f.size + 1);
  if (!got || got->size != f.size || got->sha256 != f.sha256) return std::nullopt;
  return info->size;
}

Status makeOwnDir(const std::string& path) {
  Result<platform::FileInfo> info = platform::lstatPath(path);
  if (!info) {
    if (!info.error().is(ErrorKind::kNotFound)) return info.error();
    return platform::makeDirs(path, 0755);
  }
  if (info->isSymlink) {
    return errorf("%s is a symbolic link; build writes nothing through links", path);
  }
  if (!info->isDir) return errorf("%s is not a folder", path);
  return {};
}

Status replaceFile(const std::string& path, std::string_view data) {
  Result<platform::Dir> dir = platform::Dir::open(platform::dirName(path));
  if (!dir) return dir.error();
  const std::string name = platform::baseName(path);
  const std::string temp = name + kTempSuffix;
  Status s = platform::replaceFile(*dir, name, temp, data, 0644, platform::Durability::kWritten);
  if (!s) (void)dir->remove(temp);
  return s;
}

}  // namespace zelvar::publish
