// When the Windows build waits for a file another program holds (Windows
// build only).
#include <gtest/gtest.h>

#include "internal/platform/win/retry.h"

namespace zelvar::platform {
namespace {

// Win32 error codes, without the OS's headers.
constexpr unsigned long kFileNotFound = 2;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kSharingViolation = 32;
constexpr unsigned long kLockViolation = 33;
constexpr unsigned long kDirNotEmpty = 145;

TEST(WinRetry, PauseAfterAFailure) {
  const struct {
    FileOp op;
    unsigned long error;
    uint32_t waited, pause;
  } cases[] = {
      // Held by another program: pauses that double up to 250 ms, two
      // seconds in all.
      {FileOp::kRemove, kSharingViolation, 0, 20},
      {FileOp::kRemove, kSharingViolation, 20, 20},
      {FileOp::kRemove, kSharingViolation, 40, 40},
      {FileOp::kRemove, kSharingViolation, 160, 160},
      {FileOp::kRemove, kSharingViolation, 320, 250},
      {FileOp::kRemove, kSharingViolation, 1900, 100},
      {FileOp::kRemove, kSharingViolation, 2000, 0},
      {FileOp::kRemove, kLockViolation, 0, 20},
      {FileOp::kRenameOrOpen, kSharingViolation, 570, 250},
      {FileOp::kRenameOrOpen, kSharingViolation, 2000, 0},
      // Refused: a removal gives up at once (a running program, a file the
      // user may not delete); a rename may meet a file held open in its way.
      {FileOp::kRemove, kAccessDenied, 0, 0},
      {FileOp::kRenameOrOpen, kAccessDenied, 0, 20},
      {FileOp::kRenameOrOpen, kAccessDenied, 1990, 10},
      // What no other program changes.
      {FileOp::kRemove, kFileNotFound, 0, 0},
      {FileOp::kRenameOrOpen, kFileNotFound, 0, 0},
      {FileOp::kRemove, kDirNotEmpty, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryPause(c.op, c.error, c.waited), c.pause)
        << (c.op == FileOp::kRemove ? "remove" : "rename") << " " << c.error << " " << c.waited;
  }
}

TEST(WinRetry, BudgetOfWaitsThatComeToNothing) {
  WaitBudget budget(4000);
  EXPECT_EQ(budget.take(250), 250u);
  EXPECT_EQ(budget.take(3700), 3700u);
  EXPECT_EQ(budget.take(250), 50u);  // what is left
  EXPECT_EQ(budget.take(20), 0u);    // spent: no more waiting
  budget.giveBack(300);              // a call that succeeded after waiting
  EXPECT_EQ(budget.take(250), 250u);
  EXPECT_EQ(budget.take(250), 50u);
  EXPECT_EQ(budget.take(0), 0u);
}

}  // namespace
}  // namespace zelvar::platform
