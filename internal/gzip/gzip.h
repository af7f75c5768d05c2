// Streaming gzip (RFC 1952) over zlib: a pull decoder that checks every
// member's CRC-32 and length and reads concatenated members as one stream,
// and an encoder for the publishing side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zelvar::gzip {

// Where a decoder pulls its compressed bytes from. read() returns 0 at the
// end of the input.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Error texts of the decoder, besides kErrUnexpectedEOF (error.h).
inline constexpr char kErrHeader[] = "сжатые данные не в формате gzip";
inline constexpr char kErrChecksum[] = "контрольная сумма сжатых данных не сходится";
inline constexpr char kErrEOF[] = "сжатых данных нет";
// Corrupt deflate data: "<kErrCorrupt> (zlib <code>)".
inline constexpr char kErrCorrupt[] = "сжатые данные повреждены";
inline constexpr char kErrMemory[] = "недостаточно памяти для распаковки";
inline constexpr char kErrRestart[] = "распаковку не продолжить с сохранённого места";

// A place in a gzip stream where decoding can start again knowing only the
// last 32 KiB that its member decoded to: the end of a deflate block inside
// a member.
struct RestartPoint {
  int64_t in = 0;         // compressed bytes before it; the last may be partly used
  int bits = 0;           // bits of compressed byte `in` - 1 not yet decoded, 0..7
  int64_t out = 0;        // decoded bytes before it
  int64_t memberOut = 0;  // decoded bytes before its member began
};

// The most output of a member that decoding on from a RestartPoint needs.
inline constexpr size_t kWindowSize = 32768;

// Decodes a gzip stream pulled from a Source. One thread at a time.
//   - open() reads and checks the first member's header before returning:
//     an empty input gives kErrEOF, a cut-off header kErrUnexpectedEOF,
//     anything that is not a gzip header kErrHeader.
//   - read() ends (returns 0) only after the last member's trailer has been
//     verified and the input has ended; bytes after a member that do not
//     start another one give kErrHeader; a CRC-32 or length mismatch
//     kErrChecksum; corrupt deflate data kErrCorrupt with zlib's code; input that
//     ends inside a member kErrUnexpectedEOF. Errors of the Source pass
//     through unchanged.
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> open(Source& source);
  // Decodes on from `at`, as if the stream had been read up to there.
  // `source` delivers the compressed bytes from at.in on, or from at.in - 1
  // when at.bits is not 0 (that byte's undecoded bits are used first).
  // `window` is what the member decoded to just before the point: its last
  // kWindowSize bytes, or all of it when shorter; `crc` is the CRC-32 of the
  // member's decoded bytes before the point. A wrong window or CRC shows as
  // corrupt data or a checksum error later, never as success. read() then
  // behaves as for a stream opened at its start.
  static Result<std::unique_ptr<Reader>> resume(Source& source, const RestartPoint& at,
                                                std::string_view window, uint32_t crc);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<size_t> read(std::span<char> out);

  // Asks for a restart point about every `compressedBytes` of input: the
  // first block boundary once that many have passed since the last. Finding
  // them slows decoding a little, so none is looked for unless asked.
  void noteRestartPoints(int64_t compressedBytes);
  // The latest restart point that read() has passed; all decoded bytes
  // before it have been returned. nullopt while none has been passed (or
  // for a resumed reader, the point it was resumed at).
  const std::optional<RestartPoint>& restartPoint() const;
  // Calls `seen` with every restart point that read() passes from now on,
  // in order, as it passes them; one thread, the reader's. Replaces what
  // noteRestartPoints asked for: every block boundary is a point then,
  // but for a second one within the same compressed byte.
  void reportRestartPoints(std::function<void(const RestartPoint&)> seen);

 private:
  struct State;
  // What a step of read() leaves: decoding goes on, or read() returns what
  // it has decoded.
  enum class Step : uint8_t { kGoOn, kReturn };
  explicit Reader(Source& source);
  // read()'s steps, one for each phase of the stream; `have`: read() has
  // decoded something already, and waits for no more input.
  Result<Step> decodeData(size_t want, bool have);
  Result<Step> readTrailer(bool have);
  Result<Step> startNextMember(bool have);
  Status readHeader();
  Status fill();
  Status nextMember();
  Status takeTrailer();
  Source& source_;
  std::unique_ptr<State> s_;
};

// Encodes a gzip stream into a sink. One thread at a time.
class Writer {
 public:
  // `sink` receives compressed bytes as they are produced.
  using Sink = Status (*)(void* context, std::span<const char> data);
  Writer(Sink sink, void* context, int level = 6);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Status write(std::span<const char> data);
  // Ends the member; the writer is spent afterwards.
  Status finish();

 private:
  Status run(int flush);
  struct State;
  std::unique_ptr<State> s_;
  Sink sink_;
  void* context_;
};

// The CRC-32 of gzip trailers (ISO 3309) of `data`, continued from `crc`
// (0 to start).
uint32_t crc32(uint32_t crc, std::span<const char> data);

// The gzip stream of `data`, whole.
std::string compress(std::string_view data, int level = 6);

}  // namespace zelvar::gzip
