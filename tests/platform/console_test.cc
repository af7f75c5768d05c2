/*
 * Points standard output and standard input at temporary files, then checks the exact bytes that
 * arrive and how far input is consumed.
 */
#include "internal/platform/console.h"

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar::platform {
namespace {

using test::StdRedirect;
using test::TempDir;

TEST(Console, OutputThatIsNoConsoleGetsTheUtf8Bytes) {
  TempDir tmp;
  std::string text = "Зелвар — лаунчер dev\n\nСкачиваю… 5,0 МБ\r" + std::string(100000, 'x');
  {
    // Lives only in this block, so it is destroyed before the file is read back below.
    StdRedirect out(true, tmp / "out");
    ASSERT_TRUE(out.ok());
    writeOut("Зелвар — лаунчер dev\n\n");
    writeOut("Скачиваю… 5,0 МБ\r" + std::string(100000, 'x'));
  }
  EXPECT_EQ(readFile(tmp / "out").value(), text);
}

TEST(Console, WaitForLineEndsAtTheLineFeedOrTheEndOfInput) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp / "line", "entered\r\nmore", 0644));
  ASSERT_TRUE(writeFile(tmp / "empty", "", 0644));
  struct Case {
    const char* input;
    // Offset in bytes: "entered" is 7 and "\r\n" 2, which makes 9 and leaves "more" unread; empty
    // input stays at 0.
    int64_t readTo;
  };
  for (const Case& c : {Case{"line", 9}, Case{"empty", 0}}) {
    StdRedirect in(false, tmp / c.input);
    ASSERT_TRUE(in.ok());
    waitForLine();
    EXPECT_EQ(test::stdinOffset(), c.readTo) << c.input;
  }
}

}  // namespace
}  // namespace zelvar::platform
