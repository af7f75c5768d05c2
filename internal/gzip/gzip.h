// Streaming gzip (RFC 1952) over zlib: a pull decoder that checks every
// member's CRC-32 and length and reads concatenated members as one stream,
// and an encoder for the publishing side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Error texts of the decoder.
inline constexpr char kErrHeader[] = "gzip: invalid header";
inline constexpr char kErrChecksum[] = "gzip: invalid checksum";
inline constexpr char kErrUnexpectedEOF[] = "unexpected EOF";
inline constexpr char kErrEOF[] = "EOF";

// Decodes a gzip stream pulled from a Source. One thread at a time.
//   - open() reads and checks the first member's header before returning:
//     an empty input gives kErrEOF, a cut-off header kErrUnexpectedEOF,
//     anything that is not a gzip header kErrHeader.
//   - read() ends (returns 0) only after the last member's trailer has been
//     verified and the input has ended; bytes after a member that do not
//     start another one give kErrHeader; a CRC-32 or length mismatch
//     kErrChecksum; corrupt deflate data a "flate: ..." error; input that
//     ends inside a member kErrUnexpectedEOF. Errors of the Source pass
//     through unchanged.
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> open(Source& source);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<size_t> read(std::span<char> out);

 private:
  struct State;
  explicit Reader(Source& source);
  Status readHeader();
  Status fill();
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

// Whole-buffer helpers, for tests and small data.
std::string compress(std::string_view data, int level = 6);
Result<std::string> decompress(std::string_view data);

}  // namespace zelvar::gzip
