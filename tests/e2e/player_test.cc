// What a player meets beside the update itself: one launcher at a time per
// game directory, the log of the runs for support, the repair of a file
// damaged behind the cache's back, and a game folder the player may not
// write.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "cmd/zelvar-launcher/run.h"
#include "cmd/zelvar-launcher/run_log.h"
#include "internal/base/format.h"
#include "internal/platform/fs.h"
#include "tests/support/distribution.h"
#include "tests/support/sandbox.h"
#include "tests/support/system.h"

namespace zelvar::test {
namespace {

constexpr char kContent[] = "twenty bytes of game";

class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_.putProgram("bin/game.exe", "fake-game");
    dist_.put("data/a.txt", kContent);
    dist_.put("data/big.bin", std::string(300000, 'b'));
    // Blobs wait while `stall_` is set, once their head and a first part
    // are out: a download that the test holds as long as it likes.
    dist_.serveOn(server_, [this](Exchange& ex, const std::string& rel, const std::string& body) {
      if (!rel.starts_with("blobs/")) {
        ex.respond(200, "OK", {}, body);
        return;
      }
      ex.head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
      ex.write(std::string_view(body).substr(0, body.size() / 2));
      while (stall_.load() && ex.pause(std::chrono::milliseconds(20))) {
      }
      ex.write(std::string_view(body).substr(body.size() / 2));
    });
  }

  std::string urlArg() const { return "--update-url=" + server_.url(kDistributionPath); }
  RunResult launch(std::vector<std::string> args = {}, RunOptions o = {}) {
    args.insert(args.begin(), urlArg());
    return box_.run(args, o);
  }
  std::string game(std::string_view rel) const {
    Result<std::string> r = platform::readFile(box_.gameFile(rel));
    return r ? *r : "<none>";
  }
  // Every entry below the game directory with its size and time.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    platform::walk(box_.gameDir(), [&](const platform::WalkEntry& e) {
      out[platform::toSlash(e.rel)] =
          format("%d %d %d", e.info.isDir ? 1 : 0, e.info.size, e.info.modTimeNs);
      return platform::WalkAction::kContinue;
    });
    return out;
  }
  // Waits until the server has been asked for every blob and the game
  // directory has stopped changing: the download is held.
  bool held(size_t blobs) const {
    std::map<std::string, std::string> last;
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::map<std::string, std::string> now = tree();
      if (blobRequests(server_).size() == blobs && now == last) return true;
      last = std::move(now);
    }
    return false;
  }

  std::atomic<bool> stall_{false};
  HttpServer server_;
  Distribution dist_;
  Sandbox box_;
};

TEST_F(Player, ASecondLauncherLeavesTheFirstAlone) {
  dist_.publish("1.0", "bin/game.exe");
  stall_ = true;
  RunResult first;
  std::thread firstRun([&] { first = launch(); });
  ASSERT_TRUE(held(3));
  const std::map<std::string, std::string> before = tree();
  ASSERT_TRUE(before.contains(".zelvar-tmp"));

  RunResult second = launch();
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_TRUE(second.out.ends_with(std::string("\nОшибка: ") + kAnotherLauncher +
                                   "\n\nНажми Enter, чтобы закрыть."))
      << second.out;
  EXPECT_EQ(second.out.find("Проверяю обновления"), std::string::npos) << second.out;
  EXPECT_EQ(tree(), before);

  stall_ = false;
  firstRun.join();
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_TRUE(first.out.ends_with("Обновлено.\nИгра запущена.\n")) << first.out;
  EXPECT_EQ(game("data/a.txt"), kContent);
}

TEST_F(Player, AKilledLauncherDoesNotBlockTheNext) {
  dist_.publish("1.0", "bin/game.exe");
  stall_ = true;
  RunOptions killed;
  killed.killAfter = std::chrono::milliseconds(4000);
  RunResult cut = launch({}, killed);
  EXPECT_TRUE(cut.killed);
  EXPECT_NE(cut.out.find("Скачиваю 3 файла"), std::string::npos) << cut.out;

  stall_ = false;
  RunResult next = launch();
  EXPECT_EQ(next.exitCode, 0) << next.out;
  EXPECT_TRUE(next.out.ends_with("Обновлено.\nИгра запущена.\n")) << next.out;
}

// A launcher whose window still shows its error keeps no other out: the
// player who cured the cause starts the launcher again, the first window
// left open.
TEST_F(Player, ALauncherAtItsPromptDoesNotBlockTheNext) {
  RunOptions waiting;
  waiting.inputStaysOpen = true;
  waiting.killAfter = std::chrono::milliseconds(4000);
  RunResult first;
  std::thread firstRun(
      [&] { first = box_.run({"--update-url=http://127.0.0.1:9/zelvar/"}, waiting); });
  // Its log is written before the prompt waits.
  bool prompting = false;
  for (int i = 0; i < 300 && !prompting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    prompting = game(kLogFile).find("=== код выхода 1\n") != std::string::npos;
  }
  dist_.publish("1.0", "bin/game.exe");
  RunResult next = prompting ? launch() : RunResult{};
  firstRun.join();
  ASSERT_TRUE(prompting) << first.out;
  EXPECT_TRUE(first.killed) << first.out;
  EXPECT_EQ(next.exitCode, 0) << next.out;
  EXPECT_TRUE(next.out.ends_with("Обновлено.\nИгра запущена.\n")) << next.out;
}

// Each run appends what the player read and its errors in full; the game
// directory holds it under the launcher's reserved names.
TEST_F(Player, TheLogKeepsEachRun) {
  RunResult offline = box_.run({"--update-url=http://127.0.0.1:9/zelvar/", "-windowed"});
  EXPECT_EQ(offline.exitCode, 1);
  dist_.publish("1.0", "bin/game.exe");
  RunResult online = launch();
  EXPECT_EQ(online.exitCode, 0) << online.out;

  const std::string log = game(kLogFile);
  const size_t firstRun = log.find("=== ");
  const size_t firstEnd = log.find("=== код выхода 1\n");
  const size_t secondEnd = log.find("=== код выхода 0\n");
  ASSERT_EQ(firstRun, 0u) << log;
  EXPECT_EQ(log.find("=== ", 1), firstEnd) << log;
  ASSERT_NE(firstEnd, std::string::npos) << log;
  ASSERT_NE(secondEnd, std::string::npos) << log;
  EXPECT_LT(firstEnd, secondEnd) << log;
  const std::string first = log.substr(0, firstEnd);
  const std::string second = log.substr(firstEnd, secondEnd - firstEnd);
  for (const std::string& want : {
           std::string("лаунчер e2e\n"),
           std::string(" \"-windowed\"\nпапка игры: ") + box_.gameDir() + "\n",
           std::string("\nОбновить не удалось: сервер обновлений недоступен: Get "
                       "\"http://127.0.0.1:9/zelvar/manifest.signed\": "),
           // Each error it wraps, with its kind and code.
           std::string("\n  [прочее, код 0] сервер обновлений недоступен: "),
           std::string("\nОшибка: игра ещё не скачана — нужен доступ к серверу, запусти лаунчер "
                       "позже\n"),
       }) {
    EXPECT_NE(first.find(want), std::string::npos) << want << "\n---\n" << first;
  }
  EXPECT_NE(second.find("Скачиваю 3 файла, "), std::string::npos) << second;
  EXPECT_NE(second.find("Обновлено.\nИгра запущена.\n"), std::string::npos) << second;
  EXPECT_EQ(second.find('\r'), std::string::npos) << second;  // no progress redraws
}

// A file damaged with its size and time kept passes the cache; --repair
// reads every file and puts back what differs. The option is the
// launcher's, not the game's.
TEST_F(Player, RepairFindsWhatTheCacheCannot) {
  dist_.publish("1.0", "bin/game.exe");
  ASSERT_EQ(launch().exitCode, 0);
  const std::string path = box_.gameFile("data/a.txt");
  const int64_t when = 1700000000LL * 1000000000LL;
  ASSERT_TRUE(setModTime(path, when));
  ASSERT_EQ(launch().exitCode, 0);  // the cache learns the time

  std::string damaged = kContent;
  damaged[3] = '!';
  ASSERT_TRUE(platform::writeFile(path, damaged, 0644));
  ASSERT_TRUE(setModTime(path, when));
  RunResult cached = launch();
  EXPECT_TRUE(cached.out.ends_with("Игра свежая.\nИгра запущена.\n")) << cached.out;
  EXPECT_EQ(game("data/a.txt"), damaged);

  RunResult repaired = launch({"--repair", "-fullscreen"});
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out;
  EXPECT_NE(repaired.out.find("Проверяю каждый файл игры…\n"), std::string::npos) << repaired.out;
  EXPECT_NE(repaired.out.find("Скачиваю 1 файл, "), std::string::npos) << repaired.out;
  EXPECT_TRUE(repaired.out.ends_with("Обновлено.\nИгра запущена.\n")) << repaired.out;
  EXPECT_EQ(game("data/a.txt"), kContent);
  std::vector<GameRun> runs = box_.gameRuns(4);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs.back().args, std::vector<std::string>{"-fullscreen"});
}

// A folder the player may not write is told as such, not as a running
// game, nor as a server to wait for. POSIX permissions: Linux only, not as
// root.
TEST_F(Player, AFolderThatCannotBeWritten) {
  if (runsUnderWine() || writesReadOnlyFiles()) GTEST_SKIP() << "permissions not kept here";
  namespace fs = std::filesystem;
  dist_.publish("1.0", "bin/game.exe");
  Sandbox empty;
  ASSERT_TRUE(platform::makeDirs(empty.gameDir(), 0755));
  fs::permissions(empty.gameDir(), fs::perms::owner_read | fs::perms::owner_exec);
  RunResult none = empty.run({urlArg()});
  fs::permissions(empty.gameDir(), fs::perms::owner_all);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.out.find("\nОшибка: игра ещё не скачана: нет прав на запись в папку игры: "
                          "создать папку " +
                          empty.gameFile(".zelvar-tmp") + ": нет прав на запись (13)\n"),
            std::string::npos)
      << none.out;

  ASSERT_EQ(launch().exitCode, 0);
  dist_.put("data/a.txt", "changed");
  dist_.publish("2.0", "bin/game.exe");
  fs::permissions(box_.gameDir(), fs::perms::owner_read | fs::perms::owner_exec);
  RunResult r = launch();
  fs::permissions(box_.gameDir(), fs::perms::owner_all);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\nОбновить не удалось: нет прав на запись в папку игры: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("игра запущена —"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nЗапускаю имеющуюся версию (1.0)…\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(game("data/a.txt"), kContent);
}

}  // namespace
}  // namespace zelvar::test
