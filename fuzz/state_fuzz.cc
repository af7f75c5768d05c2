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

bool same(const zelvar::state& a, const zelvar::state& b) {
  if (a.Version != b.Version || a.Exe != b.Exe || a.Files.size() != b.Files.size()) return false;
  for (auto i = a.Files.begin(), j = b.Files.begin(); i != a.Files.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Size != j->second.Size ||
        i->second.ModTime != j->second.ModTime || i->second.SHA256 != j->second.SHA256) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  zelvar::state st = zelvar::decodeState(input);
  zelvar::Result<std::string> bytes = zelvar::encodeState(st);
  if (!bytes) {
    require(bytes.error().message() == "state: text that is not valid UTF-8");
    return 0;
  }
  zelvar::state again = zelvar::decodeState(*bytes);
  require(same(st, again));
  zelvar::Result<std::string> twice = zelvar::encodeState(again);
  require(twice && *twice == *bytes);
  return 0;
}
