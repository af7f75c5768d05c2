// Reads at any offset of a file: what the search and the rebuild read the
// old file through, and what the index builder reads a blob through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/platform/fs.h"

namespace zelvar::delta {

class RandomReader {
 public:
  virtual ~RandomReader() = default;
  // Reads the bytes at `offset` into `buf`, as many as fit: fewer only where
  // the data ends (none at or past its end). May be called from several
  // threads at once.
  virtual Result<size_t> readAt(int64_t offset, std::span<char> buf) = 0;
};

// An open file read through one handle, one read at a time: a read moves
// the handle's position and may leave it anywhere.
class FileReader : public RandomReader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  Result<size_t> readAt(int64_t offset, std::span<char> buf) override;

 private:
  Mutex mu_;
  platform::File& file_ GUARDED_BY(mu_);
};

// Bytes in memory.
class MemoryReader : public RandomReader {
 public:
  explicit MemoryReader(std::span<const char> data) : data_(data) {}
  Result<size_t> readAt(int64_t offset, std::span<char> buf) override;

 private:
  std::span<const char> data_;
};

}  // namespace zelvar::delta
