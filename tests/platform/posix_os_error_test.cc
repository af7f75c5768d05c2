// How the OS's refusals reach the player: the kind a caller branches on,
// and the program's own words with the OS's code kept for support; in
// English, as before, for the publisher's tool.
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/platform/file_words.h"
#include "internal/platform/posix/os_error.h"

namespace zelvar::platform {
namespace {

// The numbers in the expected texts are Linux's errno values, such as 11 for EWOULDBLOCK, so the
// table holds there only. An empty path drops its space as well: "записать: …". For a rename both
// paths come as one string. A code without words of its own, like 4242, gets the general text and
// kOther.
TEST(OsErrorWords, EachCauseItsKindAndWords) {
  const struct {
    int err;
    const char* op;
    const char* path;
    ErrorKind kind;
    std::string want;
  } rows[] = {
      {ETXTBSY, "open", "/g/bin/game", ErrorKind::kInUse,
       "открыть /g/bin/game: файл занят другой программой (26)"},
      {EWOULDBLOCK, "lock", "/g/.zelvar-lock", ErrorKind::kInUse,
       "занять /g/.zelvar-lock: файл занят другой программой (11)"},
      {EACCES, "mkdir", "/g/.zelvar-tmp", ErrorKind::kNoAccess,
       "создать папку /g/.zelvar-tmp: нет прав на запись (13)"},
      {EPERM, "remove", "/g/a", ErrorKind::kNoAccess, "удалить /g/a: нет прав на запись (1)"},
      {EROFS, "rename", "/g/a /g/b", ErrorKind::kNoAccess,
       "переименовать /g/a /g/b: диск только для чтения (30)"},
      {ENOSPC, "write", "", ErrorKind::kDiskFull, "записать: на диске нет места (28)"},
      {EDQUOT, "write", "", ErrorKind::kDiskFull, "записать: исчерпана квота диска (122)"},
      {EINVAL, "open", "/g/a", ErrorKind::kBadName,
       "открыть /g/a: система не принимает такое имя (22)"},
      {ENAMETOOLONG, "open", "/g/a", ErrorKind::kBadName,
       "открыть /g/a: слишком длинное имя или путь (36)"},
      {ENOENT, "stat", "/g/a", ErrorKind::kNotFound,
       "проверить /g/a: нет такого файла или папки (2)"},
      {ENOTDIR, "lstat", "/g/a", ErrorKind::kNotFound,
       "проверить /g/a: на пути стоит файл, а не папка (20)"},
      {EIO, "read", "", ErrorKind::kOther, "прочитать: ошибка ввода-вывода на диске (5)"},
      {4242, "fsync", "/g/a", ErrorKind::kOther, "сбросить на диск /g/a: системная ошибка (4242)"},
  };
  for (const auto& row : rows) {
    // Kind, text and code all come from the one errno value; the operation only picks the verb.
    Error e = osError(row.op, row.path, row.err);
    EXPECT_EQ(e.message(), row.want);
    EXPECT_EQ(e.kind(), row.kind) << row.want;
    EXPECT_EQ(e.code(), row.err) << row.want;
  }
}

TEST(OsErrorWords, EnglishForThePublisher) {
  // The language is a setting of the whole process. It is switched back before the first check, so
  // later tests get the default words whatever happens here. The messages stay English after that,
  // so the text is fixed when the error is made. The kinds are the same in both languages, so
  // callers can branch on them.
  words::useEnglish();
  Error full = osError("write", "", ENOSPC);
  Error missing = osError("open", "/x", ENOENT);
  words::useEnglish(false);
  EXPECT_EQ(full.message(), "write: No space left on device");
  EXPECT_EQ(full.kind(), ErrorKind::kDiskFull);
  EXPECT_EQ(missing.message(), "open /x: No such file or directory");
  EXPECT_EQ(missing.kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace zelvar::platform
