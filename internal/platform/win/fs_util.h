// What the Windows file system code shares between its files.
#pragma once

#include <windows.h>

#include <string>

#include "internal/platform/fs.h"
#include "internal/platform/win/retry.h"

namespace zelvar::platform {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Symbolic links and junctions stand for another name; other reparse points
// (cloud placeholders, deduplicated files) are ordinary files. A reparse
// point without a tag (Wine's view of a Unix symbolic link) counts as a link,
// so that nothing unknown is ever followed.
bool isLink(DWORD attrs, DWORD tag);
FileInfo makeInfo(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& mtime, bool link);
inline FileId toId(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}
// The reparse tag of `path`, or 0 when it cannot be read.
DWORD reparseTag(const std::wstring& path);

// The path the system itself keeps for the open file or directory `h`, in
// the extended-length form: links resolved, short names long, letters in
// the case they have on disk. `shown` names it in an error.
Result<std::wstring> finalPath(HANDLE h, const std::string& shown);

// Runs `op` (a call that reports failure through GetLastError()) until it
// succeeds, fails for good, or has waited as long as retry.h allows for a
// call about `kind`. GetLastError() tells the last failure.
template <class Op>
bool retryWhileBlocked(FileOp kind, Op op) {
  WaitBudget& budget = wastedWaits();
  uint32_t waited = 0;
  for (;;) {
    if (op()) {
      budget.giveBack(waited);
      return true;
    }
    DWORD err = GetLastError();
    uint32_t pause = budget.take(retryPause(kind, err, waited));
    if (pause == 0) {
      SetLastError(err);
      return false;
    }
    Sleep(pause);
    waited += pause;
  }
}

}  // namespace zelvar::platform
