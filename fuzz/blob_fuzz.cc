// A blob as the server sends it, through the same reader, gzip decoder, size
// and hash checks and file as a download, delivered in pieces of a size the
// input picks. The first byte also picks how the file's record relates to
// what the rest decodes to: the same size and hash, one byte more, one byte
// less, or another hash. The outcome must match a plain decode of the whole
// body at once: the file holds exactly the content on success, the errors
// are the decoder's own or the size and hash messages, and nothing is left
// at the destination after a failure.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "cmd/zelvar-launcher/blob_fetch.h"
#include "internal/base/format.h"
#include "internal/platform/dir.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"

namespace {

using zelvar::Result;

// Decoded bytes beyond which the plain decode stops looking.
constexpr int64_t kCap = 1 << 20;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The body in pieces of `piece` bytes (all of it at once when 0).
class Pieces : public zelvar::platform::HttpBody, public zelvar::gzip::Source {
 public:
  Pieces(std::string_view body, size_t piece) : rest_(body), piece_(piece) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), rest_.size(), piece_ == 0 ? rest_.size() : piece_});
    std::copy_n(rest_.data(), n, buf.data());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  size_t piece_;
};

struct PlainDecode {
  std::string content;
  std::optional<zelvar::Error> error;  // none: decoded to its end within kCap
};

PlainDecode decodeWhole(std::string_view body) {
  PlainDecode out;
  Pieces source(body, 0);
  Result<std::unique_ptr<zelvar::gzip::Reader>> r = zelvar::gzip::Reader::open(source);
  if (!r) {
    out.error = r.error();
    return out;
  }
  char buf[65536];
  for (;;) {
    Result<size_t> n = (*r)->read(buf);
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.content.append(buf, *n);
    if (static_cast<int64_t>(out.content.size()) > kCap) {
      out.error = zelvar::Error("past the cap");
      return out;
    }
  }
}

std::string hashOf(std::string_view s) {
  zelvar::platform::Sha256 h;
  h.update(s.data(), s.size());
  return zelvar::platform::hexDigest(h.finish());
}

// The directory the blob goes to, and the blob's path in it.
const zelvar::platform::Dir& destinationDir() {
  static const zelvar::platform::Dir dir = [] {
    Result<std::string> path = zelvar::platform::makeTempDir("blob-fuzz-");
    if (!path) std::abort();
    Result<zelvar::platform::Dir> d = zelvar::platform::Dir::open(*path);
    if (!d) std::abort();
    return std::move(*d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] & 3;
  const size_t piece = data[0] >> 2;  // 0: as much as is asked for
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const PlainDecode plain = decodeWhole(body);
  const int64_t decoded = static_cast<int64_t>(plain.content.size());

  zelvar::dist::FileEntry file;
  file.path = "data/fuzzed.bin";
  file.size = plain.error ? kCap : decoded + (mode == 1) - (mode == 2 && decoded > 0);
  file.sha256 = hashOf(mode == 3 ? plain.content + "x" : plain.content);

  Pieces chunked(body, piece);
  std::atomic<int64_t> done{0};
  zelvar::CountingReader counter(chunked, done, zelvar::dist::compressedLimit(file.size));
  const zelvar::platform::Dir& dir = destinationDir();
  const std::string dest = dir.pathOf("blob");
  (void)zelvar::platform::removeFile(dest);
  zelvar::Status stored = zelvar::storeBlob(counter, file, dir, "blob");
  require(counter.bytesRead == done.load() &&
          counter.bytesRead <= static_cast<int64_t>(body.size()));
  Result<std::string> left = zelvar::platform::readFile(dest);

  if (stored) {
    require(!plain.error && file.size == decoded && file.sha256 == hashOf(plain.content));
    require(left && *left == plain.content);
    return 0;
  }
  // Nothing is left behind: neither the blob nor its partial file.
  require(!left && !dir.stat("blob.part"));
  const std::string& got = stored.error().message();
  if (plain.error) {
    require(got == plain.error->message() ||
            got == zelvar::format("размер %d, ожидался %d", kCap + 1, kCap));
  } else if (file.size != decoded) {
    require(got ==
            zelvar::format("размер %d, ожидался %d", std::min(decoded, file.size + 1), file.size));
  } else {
    require(mode == 3 && got == "хеш не сходится");
  }
  return 0;
}
