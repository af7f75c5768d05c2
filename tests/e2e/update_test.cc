// The real launcher against a distribution made by zelvar-publish and served
// on 127.0.0.1: installs, incremental updates, the game in use, files that
// cannot be replaced, and a server that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/zelvar-launcher/state.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "tests/support/blobs.h"
#include "tests/support/distribution.h"
#include "tests/support/installation.h"
#include "tests/support/sandbox.h"
#include "tests/support/system.h"
#include "tests/support/test_paths.h"

namespace zelvar::test {
namespace {

constexpr char kBanner[] = "Зелвар — лаунчер e2e\n\n";
constexpr char kShared[] = "the same bytes in three places\n";

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    dist_.putProgram("bin/game.exe", "fake-game");
    dist_.put("data/a.txt", kShared);
    dist_.put("data/sub/b.txt", kShared);
    dist_.put("c.txt", kShared);
    dist_.put("data/Readme.txt", "read me\n");
    dist_.serveOn(server_);
  }

  std::string urlArg() const { return "--update-url=" + server_.url(kDistributionPath); }
  RunResult launch(std::vector<std::string> args = {}) {
    args.insert(args.begin(), urlArg());
    return box_.run(args);
  }
  std::string game(std::string_view rel) const {
    Result<std::string> r = platform::readFile(box_.gameFile(rel));
    return r ? *r : "<none>";
  }
  bool inGame(std::string_view rel) const {
    return platform::lstatPath(box_.gameFile(rel)).has_value();
  }
  std::string stateBytes() const { return game(".zelvar-state.json"); }

  // Starts the installed game as a player would, kept running for `hold`.
  std::thread startGame(std::chrono::milliseconds hold, const std::string& lock = "") {
    RunOptions run;
    run.args = {box_.gameFile("bin/game.exe"), "held"};
    run.workDir = box_.gameDir();
    run.setEnv = {{"ZELVAR_FAKE_GAME_HOLD_MS", std::to_string(hold.count())}, box_.gameLogEnv()};
    if (!lock.empty()) run.setEnv.emplace_back("ZELVAR_FAKE_GAME_LOCK", lock);
    size_t before = box_.gameRuns(0, std::chrono::seconds(0)).size();
    std::thread t([run] { (void)runCaptured(run); });
    box_.gameRuns(before + 1);
    return t;
  }

  // Another program, not the game, holding `path` open for `hold`.
  std::thread holdElsewhere(const std::string& path, std::chrono::milliseconds hold) {
    std::string holderExe =
        platform::joinPath(box_.dir(), std::string("holder") + kExecutableSuffix);
    copyProgram(builtProgram("fake-game"), holderExe);
    RunOptions run;
    run.args = {holderExe};
    run.setEnv = {{"ZELVAR_FAKE_GAME_HOLD_MS", std::to_string(hold.count())},
                  {"ZELVAR_FAKE_GAME_LOCK", path},
                  box_.gameLogEnv()};
    size_t before = box_.gameRuns(0, std::chrono::seconds(0)).size();
    std::thread t([run] { (void)runCaptured(run); });
    box_.gameRuns(before + 1);
    return t;
  }

  HttpServer server_;
  Distribution dist_;
  Sandbox box_;
};

TEST_F(Update, FirstInstallThenNothingToDo) {
  dist_.publish("1.0", "bin/game.exe");
  RunResult first = launch({"-fullscreen", "two words"});
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_TRUE(first.out.starts_with(std::string(kBanner) + "Проверяю обновления…\n"
                                                           "Версия на сервере: 1.0\n"
                                                           "У тебя:            неизвестна\n"
                                                           "Скачиваю 5 файлов, "))
      << first.out;
  EXPECT_NE(first.out.find(" МБ…\n\r  "), std::string::npos) << first.out;
  EXPECT_TRUE(first.out.ends_with("   \nОбновлено.\nИгра запущена.\n")) << first.out;
  // Each content counts once in the total, shared or not: the line ends full.
  std::string last = first.out.substr(first.out.rfind('\r'));
  EXPECT_TRUE(last.starts_with("\r  100.0%")) << last;
  // One transfer for the three files of one content.
  EXPECT_EQ(blobRequests(server_).size(), 3u);
  for (const char* f : {"data/a.txt", "data/sub/b.txt", "c.txt"}) EXPECT_EQ(game(f), kShared);
  EXPECT_FALSE(inGame(".zelvar-tmp"));
  State st = decodeState(stateBytes());
  EXPECT_EQ(st.version, "1.0");
  EXPECT_EQ(st.exe, "bin/game.exe");
  EXPECT_EQ(st.files.size(), 5u);
  std::vector<GameRun> runs = box_.gameRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-fullscreen", "two words"}));

  RunResult second = launch();
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, std::string(kBanner) +
                            "Проверяю обновления…\n"
                            "Версия на сервере: 1.0\n"
                            "У тебя:            1.0\n"
                            "Игра свежая.\n"
                            "Игра запущена.\n");
  EXPECT_EQ(blobRequests(server_).size(), 3u);
}

TEST_F(Update, ANewReleaseFetchesOnlyWhatChangedAndPrunesTheRest) {
  dist_.put("old/only.txt", "goes away");
  dist_.publish("1.0", "bin/game.exe");
  ASSERT_EQ(launch().exitCode, 0);
  box_.writeGameFile("DATA/README.TXT", "read me\n");  // same file, other case on Windows
  box_.writeGameFile("mine/notes.txt", "player's own");
  box_.writeGameFile(".zelvar-keep", "launcher's own");
  ASSERT_TRUE(platform::makeDirs(box_.gameFile("empty/deeper"), 0755));
  size_t fetchedBefore = blobRequests(server_).size();

  dist_.put("c.txt", "changed\n");
  dist_.put("new/added.txt", "added\n");
  dist_.remove("old/only.txt");
  dist_.publish("2.0", "bin/game.exe");
  RunResult r = launch();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("У тебя:            1.0\nСкачиваю 2 файла, "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nОбновлено.\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(blobRequests(server_).size() - fetchedBefore, 2u);
  EXPECT_EQ(game("c.txt"), "changed\n");
  EXPECT_EQ(game("new/added.txt"), "added\n");
  EXPECT_EQ(game("data/a.txt"), kShared);
  for (const char* gone : {"old", "mine/notes.txt", "empty"}) EXPECT_FALSE(inGame(gone)) << gone;
  EXPECT_TRUE(inGame(".zelvar-keep"));
  EXPECT_TRUE(inGame("data/Readme.txt") || inGame("DATA/README.TXT"));
  EXPECT_EQ(decodeState(stateBytes()).version, "2.0");
  EXPECT_EQ(decodeState(stateBytes()).files.count("old/only.txt"), 0u);
}

// A release that changes a large pack in a few places, inserting an asset
// that shifts the rest: the launcher on the old release fetches the pack's
// index and a few ranges of its blob, a small part of it, and installs the
// new pack to the byte.
TEST_F(Update, ALargePackChangedInPlacesCostsWhatChanged) {
  std::string pack;
  for (uint32_t i = 0; i < 24; ++i) {
    std::string asset = noise(256 << 10, i);
    // Half the assets deflate well: a few byte values only.
    if (i % 2 == 0) {
      for (char& c : asset) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 4);
    }
    pack += asset;
  }
  dist_.put("data/pack.bin", pack);
  dist_.publish("1.0", "bin/game.exe");
  ASSERT_EQ(launch().exitCode, 0);

  const std::string newPack = pack.substr(0, 1 << 20) + noise(100000, 99) +
                              pack.substr(1 << 20, 3 << 20) + "EDIT" + pack.substr((4 << 20) + 4);
  dist_.put("data/pack.bin", newPack);
  dist_.publish("2.0", "bin/game.exe");
  const std::string blob = "blobs/" + hashOf(newPack) + ".gz";
  std::atomic<int64_t> rangeBytes{0};
  std::atomic<int> wholeRequests{0};
  int64_t blobSize = 0;
  dist_.serveOn(server_, [&](Exchange& ex, const std::string& rel, const std::string& body) {
    if (rel == blob) {
      blobSize = static_cast<int64_t>(body.size());
      const std::string* range = platform::findHeader(ex.request.headers, "Range");
      if (range == nullptr) {
        wholeRequests++;
      } else {
        const std::string spec = range->substr(6);
        const size_t dash = spec.find('-');
        rangeBytes += static_cast<int64_t>(std::stoull(spec.substr(dash + 1)) + 1 -
                                           std::stoull(spec.substr(0, dash)));
      }
    }
    respondAsFile(ex, body);
  });
  RunResult r = launch();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("Сравниваю с новой версией: 1 файл…\nСкачиваю 1 файл, "), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nОбновлено.\nИгра запущена.\n")) << r.out;
  EXPECT_EQ(game("data/pack.bin"), newPack);
  EXPECT_EQ(wholeRequests.load(), 0);
  EXPECT_GT(rangeBytes.load(), 0);
  EXPECT_LT(rangeBytes.load(), blobSize / 20);
}

// A release that names the player's files with "keep": they stay, and
// their presence does not make a start an update; a file the release
// lists is the release's all the same. A release built without the key
// prunes them as any release before it did.
TEST_F(Update, ThePlayersFilesStayWhereTheReleaseKeepsThem) {
  dist_.keep({"saves/**", "*.cfg"});
  dist_.publish("1.0", "bin/game.exe");
  ASSERT_EQ(launch().exitCode, 0);
  box_.writeGameFile("Saves/slot 1.sav", "slot one");
  box_.writeGameFile("Saves/shots/a.png", "a picture");
  box_.writeGameFile("settings.cfg", "volume=3");
  ASSERT_TRUE(platform::makeDirs(box_.gameFile("Saves/empty"), 0755));

  RunResult fresh = launch();
  EXPECT_EQ(fresh.exitCode, 0) << fresh.out;
  EXPECT_TRUE(fresh.out.ends_with("\nИгра свежая.\nИгра запущена.\n")) << fresh.out;

  box_.writeGameFile("mine/notes.txt", "not kept");
  dist_.put("c.txt", "changed\n");
  dist_.put("settings.cfg", "volume=10");
  dist_.publish("2.0", "bin/game.exe");
  RunResult second = launch();
  EXPECT_EQ(second.exitCode, 0) << second.out;
  EXPECT_TRUE(second.out.ends_with("\nОбновлено.\nИгра запущена.\n")) << second.out;
  EXPECT_EQ(game("Saves/slot 1.sav"), "slot one");
  EXPECT_EQ(game("Saves/shots/a.png"), "a picture");
  EXPECT_TRUE(inGame("Saves/empty"));
  EXPECT_EQ(game("settings.cfg"), "volume=10");
  EXPECT_FALSE(inGame("mine"));

  dist_.keep({});
  dist_.publish("3.0", "bin/game.exe");
  RunResult third = launch();
  EXPECT_EQ(third.exitCode, 0) << third.out;
  EXPECT_TRUE(third.out.ends_with("\nОбновлено.\nИгра запущена.\n")) << third.out;
  EXPECT_FALSE(inGame("Saves"));
  EXPECT_EQ(game("settings.cfg"), "volume=10");
}

// The game that is running is neither updated nor started a second time;
// with --no-launch the run ends as after any failed update.
TEST_F(Update, TheGameInUseStopsTheUpdateAndIsNotStartedAgain) {
  dist_.publish("1.0", "bin/game.exe");
  ASSERT_EQ(launch().exitCode, 0);
  std::thread running = startGame(std::chrono::milliseconds(8000));
  dist_.put("c.txt", "changed\n");
  dist_.publish("2.0", "bin/game.exe");
  size_t fetchedBefore = blobRequests(server_).size();
  size_t gameRunsBefore = box_.gameRuns(2).size();

  RunResult r = launch();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      r.out.ends_with("\nОшибка: игра запущена — закрой её и запусти лаунчер снова\n\n"
                      "Нажми Enter, чтобы закрыть."))
      << r.out;
  RunResult noLaunch = launch({"--no-launch"});
  EXPECT_EQ(noLaunch.exitCode, 0);
  EXPECT_TRUE(
      noLaunch.out.ends_with("\nОбновить не удалось: игра запущена — закрой её и запусти лаунчер "
                             "снова\nЗапускаю имеющуюся версию (1.0)…\nГотово (--no-launch).\n"))
      << noLaunch.out;
  EXPECT_EQ(blobRequests(server_).size(), fetchedBefore);
  EXPECT_EQ(game("c.txt"), kShared);
  running.join();
  EXPECT_EQ(box_.gameRuns(0, std::chrono::seconds(0)).size(), gameRunsBefore);
}

// A file of the new release that cannot take its place fails the pass
// after others have taken theirs: those go back, the old release starts
// whole, and the state file stays as it was. The next run, once the way is
// clear, installs the new release from what the failed one downloaded.
// The file is held by another program on Windows; elsewhere the preloaded
// fault library refuses to move it.
TEST_F(Update, AFileThatCannotBeReplacedLeavesTheOldReleaseWholeUntilItCan) {
  const std::string fakeGame = platform::readFile(builtProgram("fake-game")).value();
  Release v1{"1", "bin/game.exe", {}};
  v1.files = {{"bin/game.exe", fakeGame},
              {"c.txt", kShared},
              {"data/a.txt", kShared},
              {"data/sub/b.txt", kShared},
              {"data/Readme.txt", "read me\n"},
              {"m.txt", "m1"},
              {"z.txt", "z1"}};
  // Every file but one changes, the game's own executable first among them,
  // and one is added in a folder of its own.
  Release v2 = v1;
  v2.version = "2";
  v2.files["bin/game.exe"] = fakeGame + "release 2";
  for (const char* rel : {"c.txt", "data/a.txt", "data/sub/b.txt", "m.txt", "z.txt"}) {
    v2.files[rel] = std::string(rel) + " of release 2";
  }
  v2.files["new/added.txt"] = "added";
  bool staged = false;  // whether new/added.txt is staged
  // Whole files only, so that every content is one request: a program
  // built with sanitizers is large enough to get an index.
  dist_.indexFrom(int64_t{1} << 40);
  auto publish = [&](const Release& r) {
    for (const auto& [rel, content] : r.files) dist_.put(rel, content);
    if (staged && !r.files.contains("new/added.txt")) dist_.remove("new/added.txt");
    staged = r.files.contains("new/added.txt");
    dist_.publish(r.version, r.exe);
  };

  for (const char* blocked : {"data/a.txt", "z.txt"}) {
    SCOPED_TRACE(blocked);
    Sandbox box;
    auto run = [&](RunOptions o = {}) { return box.run({urlArg()}, std::move(o)); };
    publish(v1);
    ASSERT_EQ(run().exitCode, 0);
    ASSERT_EQ(installationDiff(box.gameDir(), v1), "");
    std::string stateBefore = platform::readFile(box.gameFile(".zelvar-state.json")).value();
    publish(v2);
    size_t fetched = blobRequests(server_).size();

    RunOptions o;
    auto released = std::chrono::steady_clock::now();
    if (canHoldExclusively()) {
      constexpr int kHoldMs = 8000;
      // The holder lets go a moment after kHoldMs, on a thread of its own.
      released += std::chrono::milliseconds(kHoldMs + 1000);
      Status held = holdExclusivelyFor(box.gameFile(blocked), kHoldMs);
      ASSERT_TRUE(held) << held.error().message();
    } else if (std::optional<std::string> shim = faultShim()) {
      std::string asan = platform::getEnv("ASAN_OPTIONS").value_or("");
      o.setEnv = {{"LD_PRELOAD", *shim},
                  {"ZELVAR_FAULT_REFUSE", blocked},
                  {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
    } else {
      GTEST_SKIP() << "nothing here can keep a file from being replaced";
    }
    RunResult r = run(o);
    std::this_thread::sleep_until(released);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\nОбновить не удалось: заменить " + std::string(blocked) + ": "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(
        r.out.ends_with(" (игра запущена?)\nЗапускаю имеющуюся версию (1)…\nИгра "
                        "запущена.\n"))
        << r.out;
    EXPECT_EQ(releaseDiff(box.gameDir(), v1), "");
    EXPECT_EQ(platform::readFile(box.gameFile(".zelvar-state.json")).value(), stateBefore);
    EXPECT_EQ(box.gameRuns(2).size(), 2u);

    RunResult again = run();
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.out.find("Скачиваю 7 файлов"), std::string::npos) << again.out;
    EXPECT_TRUE(again.out.ends_with("\nОбновлено.\nИгра запущена.\n")) << again.out;
    EXPECT_EQ(installationDiff(box.gameDir(), v2), "");
    EXPECT_EQ(blobRequests(server_).size() - fetched, 7u) << "downloaded again";
  }
}

TEST_F(Update, AServerThatFailsFallsBackToTheInstalledGame) {
  dist_.publish("1.0", "bin/game.exe");
  ASSERT_EQ(launch().exitCode, 0);

  RunResult unreachable = box_.run({"--update-url=http://127.0.0.1:9/zelvar/"});
  EXPECT_EQ(unreachable.exitCode, 0);
  EXPECT_NE(unreachable.out.find("\nОбновить не удалось: сервер обновлений недоступен: "),
            std::string::npos)
      << unreachable.out;
  EXPECT_TRUE(unreachable.out.ends_with("Запускаю имеющуюся версию (1.0)…\nИгра запущена.\n"))
      << unreachable.out;

  // Signed with a key this launcher does not carry.
  TempDir keys;
  RunOptions keygen;
  keygen.args = {platform::joinPath(kBuildDir, std::string("zelvar-publish") + kExecutableSuffix),
                 "keygen", keys / "other.key"};
  ASSERT_EQ(runCaptured(keygen)->exitCode, 0);
  dist_.put("c.txt", "tampered\n");
  dist_.publish("6.6.6", "bin/game.exe", "", keys / "other.key");
  RunResult forged = launch();
  EXPECT_EQ(forged.exitCode, 0);
  EXPECT_NE(forged.out.find("Проверяю обновления…\n\nОбновить не удалось: подпись манифеста не "
                            "сходится\nЗапускаю имеющуюся версию (1.0)…\nИгра запущена.\n"),
            std::string::npos)
      << forged.out;
  EXPECT_EQ(game("c.txt"), kShared);
  EXPECT_EQ(box_.gameRuns(3).size(), 3u);
}

// A server, or whoever stands before it, serving an older signed release
// after a newer one was installed: refused in words, the installed game
// starts.
TEST_F(Update, AnOlderReleaseServedAfterANewerOneIsRefused) {
  dist_.publish("1.0", "bin/game.exe");
  dist_.put("c.txt", "second\n");
  dist_.publish("2.0", "bin/game.exe");
  ASSERT_EQ(launch().exitCode, 0);
  ASSERT_EQ(game("c.txt"), "second\n");

  const std::string current = platform::joinPath(dist_.outDir(), "manifest.signed");
  Result<std::string> first =
      platform::readFile(platform::joinPath(dist_.outDir(), "releases/000001.signed"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(platform::writeFile(current, *first, 0644));
  RunResult old = launch();
  EXPECT_EQ(old.exitCode, 0);
  EXPECT_NE(old.out.find("Обновить не удалось: сервер отдал старый выпуск 1, а уже был выпуск "
                         "2\nЗапускаю имеющуюся версию (2.0)…\nИгра запущена.\n"),
            std::string::npos)
      << old.out;
  EXPECT_EQ(game("c.txt"), "second\n");
  EXPECT_EQ(box_.gameRuns(2).size(), 2u);
}

}  // namespace
}  // namespace zelvar::test
