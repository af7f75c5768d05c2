// The real launcher replacing itself with the launcher a distribution
// carries, restarting, and handing on the new one's exit code.
#include <gtest/gtest.h>

#include "internal/gzip/gzip.h"
#include "internal/platform/fs.h"
#include "internal/platform/sha256.h"
#include "tests/support/distribution.h"
#include "tests/support/sandbox.h"

namespace zelvar::test {
namespace {

// Checks that the launcher swaps itself for the one in the release and restarts. The release
// carries a launcher with a different banner, so the output shows which of the two is speaking.
// launch() returns one result for both, because the old launcher waits for the new one and hands
// on its exit code. The tests then compare the launcher file's bytes and look for leftover ".new"
// and ".old" files.
constexpr char kOldBanner[] = "Зелвар — лаунчер e2e\n\n";
constexpr char kNewBanner[] = "Зелвар — лаунчер e2e-b\n\n";

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_.putProgram("game.exe", "fake-game");
    dist_.put("data.txt", "data\n");
    dist_.publish("1.0", "game.exe", "e2e-launcher-b");
    dist_.serveOn(server_);
  }
  // The update URL comes from the environment here, so that the restarted
  // launcher can only know it by inheriting it.
  RunResult launch(std::vector<std::string> args = {}) {
    RunOptions options;
    options.setEnv = {{"ZELVAR_UPDATE_URL", server_.url(kDistributionPath)}};
    // A mark inherited from the test's own environment must not pass for the one the restart sets,
    // which the game is later expected to see as "1".
    options.unsetEnv = {"ZELVAR_LAUNCHER_UPDATED"};
    return box_.run(std::move(args), options);
  }
  std::string launcherBytes() const { return platform::readFile(box_.launcherPath()).value(); }
  // Uses lstat, so even a dangling symlink counts as a leftover.
  bool exists(const std::string& path) const { return platform::lstatPath(path).has_value(); }

  HttpServer server_;
  Distribution dist_;
  Sandbox box_;
};

TEST_F(SelfUpdate, SwapsRestartsAndRunsTheNewLauncherOnce) {
  RunResult r = launch({"-x", "two words"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The old launcher swaps itself before it reports the server's version; that line first appears
  // under the new banner.
  EXPECT_TRUE(r.out.starts_with(std::string(kOldBanner) +
                                "Проверяю обновления…\n"
                                "Обновляю лаунчер…\n" +
                                kNewBanner +
                                "Проверяю обновления…\n"
                                "Версия на сервере: 1.0\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nОбновлено.\nИгра запущена.\n")) << r.out;
  // First and last occurrence coincide, so there was a single replacement and no restart loop.
  EXPECT_EQ(r.out.find("Обновляю лаунчер…"), r.out.rfind("Обновляю лаунчер…"));
  EXPECT_EQ(launcherBytes(), platform::readFile(builtProgram("e2e-launcher-b")).value());
  EXPECT_FALSE(exists(box_.launcherPath() + ".new"));

  std::vector<GameRun> runs = box_.gameRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-x", "two words"}));
  EXPECT_EQ(runs[0].launcherUpdated, "1");

  // The new launcher matches the manifest: no replacement, and whatever the
  // waiting launcher held is cleared now.
  RunResult later = launch();
  EXPECT_EQ(later.exitCode, 0);
  // Compared whole, so a second banner or another replacement would fail here.
  EXPECT_EQ(later.out, std::string(kNewBanner) +
                           "Проверяю обновления…\n"
                           "Версия на сервере: 1.0\n"
                           "У тебя:            1.0\n"
                           "Игра свежая.\n"
                           "Игра запущена.\n");
  EXPECT_FALSE(exists(box_.launcherPath() + ".old"));
}

TEST_F(SelfUpdate, TheRestartedLaunchersExitCodeBecomesTheProcesss) {
  // A file where the game directory belongs: the restarted launcher cannot
  // install anything and ends at its prompt.
  ASSERT_TRUE(platform::writeFile(box_.gameDir(), "in the way", 0644));
  RunResult r = launch();
  EXPECT_EQ(r.exitCode, 1);
  // The new banner comes before the error, so the exit code 1 arose in the restarted launcher and
  // was passed back.
  EXPECT_NE(r.out.find("Обновляю лаунчер…\n" + std::string(kNewBanner)), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "\nОшибка: игра ещё не скачана — нужен доступ к серверу, запусти лаунчер позже\n\n"
      "Нажми Enter, чтобы закрыть."))
      << r.out;

  ASSERT_TRUE(platform::removeFile(box_.gameDir()));
  // A new sandbox starts from the old launcher again, while the one in box_ is already replaced.
  // The closing line then shows that --no-launch reached the restarted launcher.
  Sandbox fresh;
  RunOptions options;
  options.setEnv = {{"ZELVAR_UPDATE_URL", server_.url(kDistributionPath)}};
  RunResult noLaunch = fresh.run({"--no-launch"}, options);
  EXPECT_EQ(noLaunch.exitCode, 0);
  EXPECT_TRUE(noLaunch.out.ends_with("Обновлено.\nГотово (--no-launch).\n")) << noLaunch.out;
}

TEST_F(SelfUpdate, ALauncherThatFailsItsCheckIsNeverInstalled) {
  std::string hash = platform::hashFile(builtProgram("e2e-launcher-b")).value();
  // Overwrites the blob after publishing, so the manifest still describes the real launcher. The
  // gzip itself is valid; the check fails on the unpacked size, as "not a launcher" is 14 bytes,
  // the number in the expected message.
  ASSERT_TRUE(platform::writeFile(
      platform::joinPath(platform::joinPath(dist_.outDir(), "blobs"), hash + ".gz"),
      gzip::compress("not a launcher"), 0644));
  std::string before = launcherBytes();
  RunResult r = launch();
  // A failed launcher update is not fatal: the old launcher goes on in the same run, installs the
  // game and starts it.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Обновляю лаунчер…\nОбновить лаунчер не удалось (размер 14, ожидался "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("), продолжаю старым.\nВерсия на сервере: 1.0\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Обновлено.\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(launcherBytes(), before);
  EXPECT_FALSE(exists(box_.launcherPath() + ".new"));
  EXPECT_FALSE(exists(box_.launcherPath() + ".old"));
}

}  // namespace
}  // namespace zelvar::test
