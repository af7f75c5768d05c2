// How the Windows file system code waits for a file that another program
// holds: which failures are worth another try, how long one call may wait,
// and how much waiting that comes to nothing a process allows itself in all.
// Kept apart from the calls that wait, and free of the OS's headers, so
// that it can be tested as it stands.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelvar::platform {

// What a call that may find a file held is about.
enum class FileOp {
  // A removal. Only a file that another program has open (a sharing or
  // lock violation, as a virus scanner or indexer causes for a moment) is
  // waited for. "Access denied" is not: it is what a running program (the
  // old launcher that waits for the new one) or a file the user may not
  // delete answers, and no wait changes that.
  kRemove,
  // A rename, or the open of a directory. "Access denied" is waited for
  // too: a rename onto a file that another program has open is refused
  // with it, as when a scanner reads the file a new one replaces.
  kRenameOrOpen,
};

// The most one call waits, in milliseconds.
inline constexpr uint32_t kMaxWaitPerCall = 2000;
// The most a process waits in all, in milliseconds, on calls that fail in
// the end: however many stale files keep refusing, a pass loses a few
// seconds to them, not two for each.
inline constexpr uint32_t kWastedWaitBudget = 4000;

// After `op` failed with the Win32 error `error`, having waited `waited`
// milliseconds so far: how long to pause before the next try; 0 to give up.
// The pauses double from 20 ms up to 250 ms, and end at kMaxWaitPerCall.
uint32_t retryPause(FileOp op, unsigned long error, uint32_t waited);

// Milliseconds of waiting that may still come to nothing, shared by every
// thread. A call takes from it before each pause and gives all it took back
// once it succeeds, so that a file held for a moment costs nothing of it,
// and calls waiting at once never take more than there is. Any thread.
class WaitBudget {
 public:
  explicit WaitBudget(uint32_t ms) : left_(ms) {}
  // Takes up to `ms`, as much as is left; returns what it took.
  uint32_t take(uint32_t ms);
  void giveBack(uint32_t ms) { left_.fetch_add(ms); }

 private:
  std::atomic<uint32_t> left_;
};

// The process's budget, of kWastedWaitBudget.
WaitBudget& wastedWaits();

}  // namespace zelvar::platform
