#include "internal/gzip/gzip.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace zelvar::gzip {
namespace {

constexpr size_t kInputSize = 128 * 1024;
constexpr size_t kOutputSize = 128 * 1024;

}  // namespace

struct Reader::State {
  z_stream zs{};
  gz_header head{};
  // Not zeroed: a reader is made for every blob, most of them small.
  std::unique_ptr<char[]> in{new char[kInputSize]};
  bool memberDone = false;  // the current member's trailer has been checked
  bool finished = false;    // the whole stream has ended
  bool sawInput = false;    // any byte at all has come from the source
};

Reader::Reader(Source& source) : source_(source), s_(std::make_unique<State>()) {}

Reader::~Reader() { inflateEnd(&s_->zs); }

Result<std::unique_ptr<Reader>> Reader::open(Source& source) {
  std::unique_ptr<Reader> r(new Reader(source));
  // 16 + 15: gzip wrapping only, largest window.
  if (inflateInit2(&r->s_->zs, 16 + 15) != Z_OK) return Error("gzip: out of memory");
  inflateGetHeader(&r->s_->zs, &r->s_->head);
  if (Status s = r->readHeader(); !s) return s.error();
  return r;
}

// Pulls more input once the previous input is used up. An input that ends
// leaves avail_in at 0.
Status Reader::fill() {
  z_stream& zs = s_->zs;
  Result<size_t> n = source_.read({s_->in.get(), kInputSize});
  if (!n) return n.error();
  zs.next_in = reinterpret_cast<Bytef*>(s_->in.get());
  zs.avail_in = static_cast<uInt>(*n);
  if (*n > 0) s_->sawInput = true;
  return {};
}

Status Reader::readHeader() {
  z_stream& zs = s_->zs;
  // Z_BLOCK stops right after the header, before the first deflate block.
  unsigned char none;
  while (s_->head.done == 0) {
    if (zs.avail_in == 0) {
      if (Status s = fill(); !s) return s;
      if (zs.avail_in == 0) return Error(s_->sawInput ? kErrUnexpectedEOF : kErrEOF);
    }
    zs.next_out = &none;
    zs.avail_out = 0;
    int ret = inflate(&zs, Z_BLOCK);
    if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) return Error(kErrHeader);
    if (ret == Z_MEM_ERROR) return Error("gzip: out of memory");
  }
  return {};
}

Result<size_t> Reader::read(std::span<char> out) {
  State& s = *s_;
  z_stream& zs = s.zs;
  if (s.finished || out.empty()) return size_t{0};
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size() > UINT32_MAX ? UINT32_MAX : out.size());
  const uInt want = zs.avail_out;
  while (zs.avail_out == want) {
    if (s.memberDone) {
      if (zs.avail_in == 0) {
        if (Status st = fill(); !st) return st.error();
        if (zs.avail_in == 0) {
          s.finished = true;
          return size_t{0};
        }
      }
      // More input after a member: it must be another member.
      inflateReset(&zs);
      s.head = gz_header{};
      inflateGetHeader(&zs, &s.head);
      s.memberDone = false;
      Bytef* keepOut = zs.next_out;
      uInt keepAvail = zs.avail_out;
      if (Status st = readHeader(); !st) return st.error();
      zs.next_out = keepOut;
      zs.avail_out = keepAvail;
      continue;
    }
    if (zs.avail_in == 0) {
      if (Status st = fill(); !st) return st.error();
      if (zs.avail_in == 0) return Error(kErrUnexpectedEOF);
    }
    int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      s.memberDone = true;
    } else if (ret == Z_DATA_ERROR) {
      const char* msg = zs.msg != nullptr ? zs.msg : "corrupt input";
      if (std::strcmp(msg, "incorrect data check") == 0 ||
          std::strcmp(msg, "incorrect length check") == 0) {
        return Error(kErrChecksum);
      }
      return Error(std::string("flate: corrupt input: ") + msg);
    } else if (ret == Z_MEM_ERROR) {
      return Error("gzip: out of memory");
    }
  }
  return static_cast<size_t>(want - zs.avail_out);
}

struct Writer::State {
  z_stream zs{};
  std::vector<char> out = std::vector<char>(kOutputSize);
  bool ok = false;
};

Writer::Writer(Sink sink, void* context, int level)
    : s_(std::make_unique<State>()), sink_(sink), context_(context) {
  s_->ok = deflateInit2(&s_->zs, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Writer::~Writer() { deflateEnd(&s_->zs); }

Status Writer::run(int flush) {
  z_stream& zs = s_->zs;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(s_->out.data());
    zs.avail_out = static_cast<uInt>(s_->out.size());
    int ret = deflate(&zs, flush);
    if (ret == Z_STREAM_ERROR) return Error("gzip: compression failed");
    size_t produced = s_->out.size() - zs.avail_out;
    if (produced > 0) {
      if (Status st = sink_(context_, {s_->out.data(), produced}); !st) return st;
    }
    if (flush == Z_FINISH ? ret == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out != 0) {
      return {};
    }
  }
}

Status Writer::write(std::span<const char> data) {
  if (!s_->ok) return Error("gzip: out of memory");
  z_stream& zs = s_->zs;
  while (!data.empty()) {
    size_t chunk = data.size() > (1u << 30) ? (1u << 30) : data.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(chunk);
    if (Status st = run(Z_NO_FLUSH); !st) return st;
    data = data.subspan(chunk);
  }
  return {};
}

Status Writer::finish() {
  if (!s_->ok) return Error("gzip: out of memory");
  s_->zs.avail_in = 0;
  return run(Z_FINISH);
}

std::string compress(std::string_view data, int level) {
  std::string out;
  Writer w(
      [](void* ctx, std::span<const char> d) -> Status {
        static_cast<std::string*>(ctx)->append(d.data(), d.size());
        return {};
      },
      &out, level);
  (void)w.write(data);
  (void)w.finish();
  return out;
}

namespace {
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};
}  // namespace

Result<std::string> decompress(std::string_view data) {
  StringSource src(data);
  Result<std::unique_ptr<Reader>> r = Reader::open(src);
  if (!r) return r.error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = (*r)->read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace zelvar::gzip
