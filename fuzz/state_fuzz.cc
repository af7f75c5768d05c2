// The state file as a player's disk may hold it: whatever its bytes, the
// decoded state is written back as a file that decodes to the same state,
// and writing that again gives the same bytes; the only refusal is text
// that is not UTF-8, with its own error.
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/zelvar-launcher/state.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool same(const zelvar::State& a, const zelvar::State& b) {
  if (a.version != b.version || a.exe != b.exe || a.files.size() != b.files.size()) return false;
  for (auto i = a.files.begin(), j = b.files.begin(); i != a.files.end(); ++i, ++j) {
    if (i->first != j->first || i->second.size != j->second.size ||
        i->second.modTime != j->second.modTime || i->second.sha256 != j->second.sha256) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zelvar::State st = zelvar::decodeState(input);
  zelvar::Result<std::string> bytes = zelvar::encodeState(st);
  if (!bytes) {
    require(bytes.error().message() == "состояние: текст не в UTF-8");
    return 0;
  }
  zelvar::State again = zelvar::decodeState(*bytes);
  require(same(st, again));
  zelvar::Result<std::string> twice = zelvar::encodeState(again);
  require(twice && *twice == *bytes);
  return 0;
}
