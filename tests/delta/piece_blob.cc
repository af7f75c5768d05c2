/*
 * Deflates the content piece by piece with one raw zlib stream, reset for each piece and primed
 * with the tail of what came before, so that the joined output still reads as a single deflate
 * stream. Only the last piece is finished. The gzip header and trailer are written by hand around
 * it, and the checksum is folded together from one CRC per piece.
 */
#include "tests/delta/piece_blob.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace zelvar::test {
namespace {

constexpr size_t kPieceSize = 256 * 1024;
constexpr size_t kDictSize = 32 * 1024;
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::string pieceBlob(std::string_view content) {
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // Rounds up, but gives empty content one piece so that a final deflate block is still written: 0
  // bytes and 262144 bytes make one piece, 262145 make two.
  const size_t pieces = content.empty() ? 1 : (content.size() - 1) / kPieceSize + 1;
  uLong crc = 0;
  std::string buf;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t start = i * kPieceSize;
    const size_t len = std::min(kPieceSize, content.size() - start);
    const bool last = i + 1 == pieces;
    // The reset forgets the window, so the dictionary has to be set after it and before the first
    // deflate call.
    deflateReset(&zs);
    const size_t dictLen = std::min(kDictSize, start);
    if (dictLen > 0) {
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(content.data() + start - dictLen),
                           static_cast<uInt>(dictLen));
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + start));
    zs.avail_in = static_cast<uInt>(len);
    buf.resize(deflateBound(&zs, static_cast<uLong>(len)) + 64);
    size_t produced = 0;
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data() + produced);
      zs.avail_out = static_cast<uInt>(buf.size() - produced);
      const int ret = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
      produced = buf.size() - zs.avail_out;
      // A sync flush is complete only if deflate leaves output space; a full buffer may mean more
      // is pending.
      if (last ? ret == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out != 0) break;
      buf.resize(buf.size() * 2);
    }
    out.append(buf.data(), produced);
    const uLong pieceCrc =
        crc32(0, reinterpret_cast<const Bytef*>(content.data() + start), static_cast<uInt>(len));
    // Starting from 0, the CRC of no bytes, the first combination yields the first piece's CRC
    // itself.
    crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(len));
  }
  deflateEnd(&zs);
  putLE32(out, static_cast<uint32_t>(crc));
  putLE32(out, static_cast<uint32_t>(content.size()));
  return out;
}

}  // namespace zelvar::test
