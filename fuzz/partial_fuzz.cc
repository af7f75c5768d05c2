// The record of a partial download as a player's disk may hold it: whatever
// its bytes, a record that is taken is one the launcher could have written,
// with its offsets in order, and writing it again gives the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/zelvar-launcher/partial_blob.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<zelvar::PartialBlob> p = zelvar::decodePartial(input);
  if (!p) return 0;
  require(p->at.bits >= 0 && p->at.bits <= 7 && p->kept() >= 0);
  require(p->at.memberOut >= 0 && p->at.out >= p->at.memberOut);
  require(p->length < 0 || p->at.in <= p->length);
  const std::string text = zelvar::encodePartial(*p);
  std::optional<zelvar::PartialBlob> again = zelvar::decodePartial(text);
  require(again && zelvar::encodePartial(*again) == text);
  return 0;
}
