/*
 * Fills a buffer from a given offset of a file handle or of memory, stopping early only at the end
 * of the data or on an error.
 */
#include "internal/delta/random_reader.h"

#include <algorithm>
#include <cstring>

namespace zelvar::delta {

Result<size_t> FileReader::readAt(int64_t offset, std::span<char> buf) {
  MutexLock hold(mu_);
  if (Status s = file_.seekTo(offset); !s) return s.error();
  size_t got = 0;
  // A single read may return less than was asked for; only 0 bytes count as the end.
  while (got < buf.size()) {
    Result<size_t> n = file_.read(buf.subspan(got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> MemoryReader::readAt(int64_t offset, std::span<char> buf) {
  if (offset < 0 || static_cast<uint64_t>(offset) >= data_.size()) return size_t{0};
  const size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (n > 0) std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

}  // namespace zelvar::delta
