#include "cmd/zelvar-launcher/run_log.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/platform/fs.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace zelvar {
namespace {

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::Dir> game = platform::Dir::open(tmp_.path());
    ASSERT_TRUE(game);
    logTo(std::move(*game));
  }
  void TearDown() override {
    logFlush();
    // Later tests of this program log nowhere.
    Result<platform::Dir> none = platform::Dir::open(outside_.path());
    if (none) logTo(std::move(*none));
  }
  std::string read(std::string_view name) const {
    Result<std::string> r = platform::readFile(tmp_ / name);
    return r ? *r : "<none>";
  }
  int64_t sizeOf(std::string_view name) const {
    Result<platform::FileInfo> info = platform::lstatPath(tmp_ / name);
    return info ? info->size : -1;
  }

  test::TempDir tmp_;
  test::TempDir outside_;
};

TEST_F(RunLogTest, RunsAreAppendedWithErrorsInFull) {
  logText("Проверяю обновления…\n");
  logText("\r   47.3%   478.9 / 1012.3 МБ");  // a progress redraw: left out
  Error inner("записать: на диске нет места (28)", ErrorKind::kDiskFull, 28);
  logError("обновление", errorf("data/a: %w", inner));
  logFlush();
  logText("Игра свежая.\n");
  // What a server put in an error, as the console shows it: escaped.
  logError("ошибка", Error("сервер ответил 500 \x1b[2J\x07\nок\r"));
  logFlush();
  EXPECT_EQ(read(kLogFile),
            "Проверяю обновления…\n"
            "обновление: data/a: записать: на диске нет места (28)\n"
            "  [прочее, код 0] data/a: записать: на диске нет места (28)\n"
            "  [нет места, код 28] записать: на диске нет места (28)\n"
            "Игра свежая.\n"
            "ошибка: сервер ответил 500 \\x1b[2J\\a\\nок\\r\n"
            "  [прочее, код 0] сервер ответил 500 \\x1b[2J\\a\\nок\\r\n");
}

TEST_F(RunLogTest, BoundedOverManyRuns) {
  const std::string line(1000, 'x');
  for (int run = 0; run < 700; ++run) {
    logText(format("run %d\n", run));
    for (int i = 0; i < 3; ++i) logText(line + "\n");
    logFlush();
    ASSERT_LE(sizeOf(kLogFile), kLogLimit) << run;
    ASSERT_LE(sizeOf(kOldLogFile), kLogLimit) << run;
  }
  // The last runs are kept, the newest in the log, those before in the
  // older file.
  const std::string log = read(kLogFile);
  EXPECT_NE(log.find("run 699\n"), std::string::npos);
  ASSERT_TRUE(log.starts_with("run "));
  const int first = std::stoi(log.substr(4));
  EXPECT_NE(read(kOldLogFile).find(format("run %d\n", first - 1)), std::string::npos);
  EXPECT_GT(sizeOf(kOldLogFile), kLogLimit / 2);
  // One run that says too much is cut, not the log.
  const int64_t before = sizeOf(kLogFile);
  logText(std::string(kRunLogLimit * 2, 'y'));
  logFlush();
  const int64_t after = sizeOf(kLogFile);
  EXPECT_LE(after < before ? after : after - before, static_cast<int64_t>(kRunLogLimit + 64));
  EXPECT_NE(read(kLogFile).find("[…дальше обрезано]"), std::string::npos);

  // A folder that holds something at the older file's name: the log
  // starts again rather than grow.
  ASSERT_TRUE(platform::removeFile(tmp_ / kOldLogFile));
  ASSERT_TRUE(platform::makeDirs(platform::joinPath(tmp_ / kOldLogFile, "x"), 0755));
  for (int run = 0; run < 10; ++run) {
    logText(std::string(kRunLogLimit / 2, 'q'));
    logFlush();
    ASSERT_LE(sizeOf(kLogFile), kLogLimit) << run;
  }
}

// A link or a second name at the log's place is replaced, never written
// through; so is one at the older file's when the log moves there.
TEST_F(RunLogTest, NoLinkIsFollowed) {
  ASSERT_TRUE(platform::writeFile(outside_ / "precious", "mine", 0644));
  bool linked = static_cast<bool>(test::makeSymlink(outside_ / "precious", tmp_ / kLogFile, false));
  bool hardLinked = false;
  if (!linked) {
    hardLinked = static_cast<bool>(test::makeHardLink(outside_ / "precious", tmp_ / kLogFile));
  }
  if (!linked && !hardLinked) GTEST_SKIP() << "no links here";
  logText("run\n");
  logFlush();
  EXPECT_EQ(*platform::readFile(outside_ / "precious"), "mine");
  Result<platform::FileInfo> log = platform::lstatPath(tmp_ / kLogFile);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->isRegular);
  EXPECT_EQ(read(kLogFile), "run\n");

  if (!test::makeSymlink(outside_ / "precious", tmp_ / kOldLogFile, false)) return;
  // Runs until the log moves to the older file.
  for (int run = 0; run < 6; ++run) {
    logText(std::string(kRunLogLimit - 10, 'z'));
    logFlush();
  }
  EXPECT_EQ(*platform::readFile(outside_ / "precious"), "mine");
  EXPECT_TRUE(read(kOldLogFile).starts_with("run\n"));
}

}  // namespace
}  // namespace zelvar
