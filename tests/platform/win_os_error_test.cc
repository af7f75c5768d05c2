// How Windows' refusals reach the player: the kind a caller branches on,
// and the program's own words with the system's code kept for support.
// Codes by number: no Windows header outside the platform layer.
#include <gtest/gtest.h>

#include "internal/platform/win/os_error.h"

namespace zelvar::platform {
namespace {

TEST(OsErrorWords, EachCauseItsKindAndWords) {
  const struct {
    unsigned long code;
    const char* op;
    ErrorKind kind;
    std::string want;
  } rows[] = {
      {32, "open", ErrorKind::kInUse,
       "открыть C:\\g\\a: файл занят другой программой (32)"},  // sharing
      {33, "lock", ErrorKind::kInUse,
       "занять C:\\g\\a: файл занят другой программой (33)"},  // lock
      {5, "mkdir", ErrorKind::kNoAccess, "создать папку C:\\g\\a: нет прав на запись (5)"},
      {19, "write", ErrorKind::kNoAccess, "записать C:\\g\\a: нет прав на запись (19)"},
      {112, "write", ErrorKind::kDiskFull, "записать C:\\g\\a: на диске нет места (112)"},
      {39, "write", ErrorKind::kDiskFull, "записать C:\\g\\a: на диске нет места (39)"},
      {206, "open", ErrorKind::kBadName, "открыть C:\\g\\a: слишком длинное имя или путь (206)"},
      {161, "open", ErrorKind::kBadName, "открыть C:\\g\\a: система не принимает такое имя (161)"},
      // No file can have such a name, so none is there.
      {123, "lstat", ErrorKind::kNotFound,
       "проверить C:\\g\\a: система не принимает такое имя (123)"},
      {2, "stat", ErrorKind::kNotFound, "проверить C:\\g\\a: нет такого файла или папки (2)"},
  };
  for (const auto& row : rows) {
    Error e = osError(row.op, "C:\\g\\a", row.code);
    EXPECT_EQ(e.message(), row.want);
    EXPECT_EQ(e.kind(), row.kind) << row.want;
    EXPECT_EQ(e.code(), static_cast<int>(row.code)) << row.want;
  }
}

}  // namespace
}  // namespace zelvar::platform
