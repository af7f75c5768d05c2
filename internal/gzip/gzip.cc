#include "internal/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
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
  // Where read() stands: phases follow one another in this order, from a
  // member's trailer back to the next member's data.
  enum class Phase : uint8_t {
    kData,     // decoding a member's compressed data
    kTrailer,  // reading the trailer of a member decoded raw (below)
    kBetween,  // a member ended, checked: another member follows, or the end
    kEnded,    // the stream has ended
  };
  Phase phase = Phase::kData;
  bool sawInput = false;  // any byte at all has come from the source
  int64_t inBase = 0;     // where in the stream the source's first byte lies
  int64_t fed = 0;        // bytes the source has delivered
  int64_t outTotal = 0;   // decoded bytes returned, and before a resumed start
  int64_t memberOut = 0;  // decoded bytes before the current member
  std::optional<RestartPoint> point;
  int64_t pointEvery = 0;         // 0: no restart points are looked for
  int64_t nextPoint = INT64_MAX;  // the input offset from which the next is looked for
  std::function<void(const RestartPoint&)> seen;  // hears of every point, when set
  // A member resumed in the middle is decoded raw: its CRC-32 and length are
  // checked here against its trailer, which zlib then leaves unread.
  bool raw = false;
  uint32_t crc = 0;
  uint32_t memberLen = 0;
  unsigned char trailer[8] = {};
  int trailerHave = 0;  // bytes of it read so far

  int64_t consumed() const { return inBase + fed - zs.avail_in; }
};

Reader::Reader(Source& source) : source_(source), s_(std::make_unique<State>()) {}

Reader::~Reader() { inflateEnd(&s_->zs); }

Result<std::unique_ptr<Reader>> Reader::open(Source& source) {
  std::unique_ptr<Reader> r(new Reader(source));
  // 16 + 15: gzip wrapping only, largest window.
  if (inflateInit2(&r->s_->zs, 16 + 15) != Z_OK) return Error(kErrMemory);
  inflateGetHeader(&r->s_->zs, &r->s_->head);
  if (Status s = r->readHeader(); !s) return s.error();
  return r;
}

Result<std::unique_ptr<Reader>> Reader::resume(Source& source, const RestartPoint& at,
                                               std::string_view window, uint32_t crc) {
  std::unique_ptr<Reader> r(new Reader(source));
  State& s = *r->s_;
  z_stream& zs = s.zs;
  if (inflateInit2(&zs, -15) != Z_OK) return Error(kErrMemory);
  if (window.size() > kWindowSize) window = window.substr(window.size() - kWindowSize);
  if (!window.empty() && inflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(window.data()),
                                              static_cast<uInt>(window.size())) != Z_OK) {
    return Error(kErrRestart);
  }
  s.raw = true;
  s.crc = crc;
  s.memberLen = static_cast<uint32_t>(at.out - at.memberOut);
  s.memberOut = at.memberOut;
  s.outTotal = at.out;
  s.inBase = at.in - (at.bits > 0 ? 1 : 0);
  s.point = at;
  if (at.bits > 0) {
    if (Status st = r->fill(); !st) return st.error();
    if (zs.avail_in == 0) return Error(kErrUnexpectedEOF);
    int byte = *zs.next_in;
    ++zs.next_in;
    --zs.avail_in;
    if (inflatePrime(&zs, at.bits, byte >> (8 - at.bits)) != Z_OK) {
      return Error(kErrRestart);
    }
  }
  return r;
}

void Reader::noteRestartPoints(int64_t compressedBytes) {
  s_->pointEvery = std::max<int64_t>(compressedBytes, 1);
  s_->nextPoint = (s_->point ? s_->point->in : s_->consumed()) + s_->pointEvery;
}

const std::optional<RestartPoint>& Reader::restartPoint() const { return s_->point; }

void Reader::reportRestartPoints(std::function<void(const RestartPoint&)> seen) {
  s_->seen = std::move(seen);
  noteRestartPoints(1);
}

// Pulls more input once the previous input is used up. An input that ends
// leaves avail_in at 0.
Status Reader::fill() {
  z_stream& zs = s_->zs;
  Result<size_t> n = source_.read({s_->in.get(), kInputSize});
  if (!n) return n.error();
  zs.next_in = reinterpret_cast<Bytef*>(s_->in.get());
  zs.avail_in = static_cast<uInt>(*n);
  s_->fed += static_cast<int64_t>(*n);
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
    if (ret == Z_MEM_ERROR) return Error(kErrMemory);
  }
  return {};
}

// After a member, more input must be another member, read with zlib's own
// gzip wrapping again.
Status Reader::nextMember() {
  State& s = *s_;
  z_stream& zs = s.zs;
  inflateReset2(&zs, 16 + 15);
  s.head = gz_header{};
  inflateGetHeader(&zs, &s.head);
  s.phase = State::Phase::kData;
  s.raw = false;
  s.memberOut = s.outTotal;
  Bytef* keepOut = zs.next_out;
  uInt keepAvail = zs.avail_out;
  Status st = readHeader();
  zs.next_out = keepOut;
  zs.avail_out = keepAvail;
  return st;
}

// The trailer of a member decoded raw: its CRC-32 and length, little-endian.
Status Reader::takeTrailer() {
  State& s = *s_;
  z_stream& zs = s.zs;
  while (s.trailerHave < 8) {
    if (zs.avail_in == 0) {
      if (Status st = fill(); !st) return st;
      if (zs.avail_in == 0) return Error(kErrUnexpectedEOF);
    }
    s.trailer[s.trailerHave++] = *zs.next_in++;
    --zs.avail_in;
  }
  auto le32 = [&](int at) {
    return uint32_t{s.trailer[at]} | uint32_t{s.trailer[at + 1]} << 8 |
           uint32_t{s.trailer[at + 2]} << 16 | uint32_t{s.trailer[at + 3]} << 24;
  };
  if (le32(0) != s.crc || le32(4) != s.memberLen) return Error(kErrChecksum);
  s.phase = State::Phase::kBetween;
  return {};
}

Result<size_t> Reader::read(std::span<char> out) {
  State& s = *s_;
  z_stream& zs = s.zs;
  if (s.phase == State::Phase::kEnded || out.empty()) return size_t{0};
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size() > UINT32_MAX ? UINT32_MAX : out.size());
  const uInt want = zs.avail_out;
  // Fills `out` as far as the input at hand goes; waits for more input only
  // while nothing has been decoded yet.
  while (zs.avail_out > 0) {
    const bool have = zs.avail_out != want;
    Result<Step> step = Step::kGoOn;
    switch (s.phase) {
      case State::Phase::kData:
        step = decodeData(want, have);
        break;
      case State::Phase::kTrailer:
        step = readTrailer(have);
        break;
      case State::Phase::kBetween:
        step = startNextMember(have);
        break;
      case State::Phase::kEnded:
        step = Step::kReturn;
        break;
    }
    if (!step) return step.error();
    if (*step == Step::kReturn) break;
  }
  size_t n = want - zs.avail_out;
  s.outTotal += static_cast<int64_t>(n);
  return n;
}

Result<Reader::Step> Reader::readTrailer(bool have) {
  if (have && s_->zs.avail_in == 0) return Step::kReturn;
  if (Status st = takeTrailer(); !st) return st.error();
  return Step::kGoOn;
}

Result<Reader::Step> Reader::startNextMember(bool have) {
  if (have) return Step::kReturn;
  z_stream& zs = s_->zs;
  if (zs.avail_in == 0) {
    if (Status st = fill(); !st) return st.error();
    if (zs.avail_in == 0) {
      s_->phase = State::Phase::kEnded;
      return Step::kReturn;
    }
  }
  if (Status st = nextMember(); !st) return st.error();
  return Step::kGoOn;
}

Result<Reader::Step> Reader::decodeData(size_t want, bool have) {
  State& s = *s_;
  z_stream& zs = s.zs;
  if (zs.avail_in == 0) {
    if (have) return Step::kReturn;
    if (Status st = fill(); !st) return st.error();
    if (zs.avail_in == 0) return Error(kErrUnexpectedEOF);
  }
  Bytef* from = zs.next_out;
  // Stopping at every block would cost a copy into zlib's window at each
  // stop; only where a restart point is due is it worth it. Input is held
  // back at the offset where one becomes due, so that the points fall
  // where the stream puts them, however its bytes arrive.
  const bool due = s.consumed() >= s.nextPoint;
  uInt held = 0;
  if (!due && s.consumed() + zs.avail_in > s.nextPoint) {
    held = zs.avail_in - static_cast<uInt>(s.nextPoint - s.consumed());
    zs.avail_in -= held;
  }
  int ret = inflate(&zs, due ? Z_BLOCK : Z_NO_FLUSH);
  zs.avail_in += held;
  if (s.raw && zs.next_out != from) {
    uInt produced = static_cast<uInt>(zs.next_out - from);
    s.crc = static_cast<uint32_t>(::crc32(s.crc, from, produced));
    s.memberLen += produced;
  }
  if (ret == Z_STREAM_END) {
    // zlib checks the trailer of a member it unwrapped itself.
    s.phase = s.raw ? State::Phase::kTrailer : State::Phase::kBetween;
    s.trailerHave = 0;
  } else if (ret == Z_DATA_ERROR) {
    const char* msg = zs.msg != nullptr ? zs.msg : "";
    if (std::strcmp(msg, "incorrect data check") == 0 ||
        std::strcmp(msg, "incorrect length check") == 0) {
      return Error(kErrChecksum);
    }
    return Error(std::string(kErrCorrupt) + " (zlib " + std::to_string(ret) + ")");
  } else if (ret == Z_MEM_ERROR) {
    return Error(kErrMemory);
  } else if (ret == Z_OK && s.pointEvery > 0 && (zs.data_type & 128) != 0 &&
             (zs.data_type & 64) == 0) {
    // The end of a block that is not the member's last.
    s.point = RestartPoint{s.consumed(), zs.data_type & 7,
                           s.outTotal + static_cast<int64_t>(want - zs.avail_out), s.memberOut};
    s.nextPoint = s.point->in + s.pointEvery;
    if (s.seen) s.seen(*s.point);
  }
  return Step::kGoOn;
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
  if (!s_->ok) return Error(kErrMemory);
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
  if (!s_->ok) return Error(kErrMemory);
  s_->zs.avail_in = 0;
  return run(Z_FINISH);
}

uint32_t crc32(uint32_t crc, std::span<const char> data) {
  while (!data.empty()) {
    size_t chunk = std::min<size_t>(data.size(), 1u << 30);
    crc = static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(chunk)));
    data = data.subspan(chunk);
  }
  return crc;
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

}  // namespace zelvar::gzip
