// The real launcher executable run over an installed game, without a server.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "tests/support/sandbox.h"

namespace zelvar::test {
namespace {

// Runs the launcher in a sandbox and checks its exit code, its exact output and the records the
// fake game leaves of its starts. Each test first puts on disk the state it needs, then calls
// run() and, where a start matters, reads gameRuns(). Every run passes --no-update, so the
// installed files and the remaining arguments decide the outcome.
constexpr char kBanner[] = "Зелвар — лаунчер e2e\n\n";
constexpr char kNotInstalled[] =
    "\nОшибка: игра ещё не скачана — нужен доступ к серверу, запусти лаунчер позже\n\n"
    "Нажми Enter, чтобы закрыть.";

class LauncherRun : public ::testing::Test {
 protected:
  // The path goes into the JSON unescaped, so `exe` must hold no quotes or backslashes.
  void install(std::string_view exe = "bin/game.exe") {
    box_.installFakeGame(exe);
    box_.writeState(std::string(R"({"version":"1.0","exe":")") + std::string(exe) +
                    R"(","files":{}})");
  }
  Sandbox box_;
};

TEST_F(LauncherRun, StartsTheInstalledGameWithItsArguments) {
  install();
  // Each argument tests how the command line is passed on: a space, an inner quote, a trailing
  // backslash, an empty string, non-ASCII text. "--" and "--No-Update" must reach the game too,
  // since option names match by case.
  std::vector<std::string> gameArgs = {"-windowed", "two words", "quote\"inside", "trail\\", "",
                                       "Кириллица", "--",        "--No-Update"};
  std::vector<std::string> args = {"--no-update", "--update-url=http://127.0.0.1:9/x"};
  args.insert(args.end(), gameArgs.begin(), gameArgs.end());
  // The launcher takes its own option out even after game arguments: the game must see exactly
  // `gameArgs`.
  args.push_back("--no-update");
  RunOptions env;
  env.setEnv = {{"ZELVAR_E2E_MARK", "passed on"}};
  env.unsetEnv = {"ZELVAR_LAUNCHER_UPDATED"};
  RunResult r = box_.run(args, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + "Игра запущена.\n");

  std::vector<GameRun> runs = box_.gameRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, gameArgs);
  EXPECT_EQ(runs[0].cwd, box_.gameDir());
  EXPECT_TRUE(runs[0].stdoutIsNull);
  EXPECT_EQ(runs[0].mark, "passed on");
  EXPECT_EQ(runs[0].launcherUpdated, std::nullopt);
}

TEST_F(LauncherRun, NothingInstalledEndsAtThePromptWithCode1) {
  // The empty entry writes no state file and must stay first, because the sandbox is shared and
  // later entries leave their file behind.
  for (const char* state : {"", R"({"version":"1","exe":"missing.exe"})", "{not json"}) {
    if (*state != '\0') box_.writeState(state);
    RunResult r = box_.run({"--no-update"});
    EXPECT_EQ(r.exitCode, 1) << state;
    EXPECT_EQ(r.out, std::string(kBanner) + kNotInstalled) << state;
  }
}

// The state file is the disk's word: nested too deep it must not crash the
// launcher, and its "exe" must not start a program outside the game.
TEST_F(LauncherRun, AStateFileCannotCrashItNorStartAnythingOutside) {
  // A program that really runs, so an empty gameRuns() means the launcher refused it, not that it
  // failed to start.
  copyProgram(builtProgram("fake-game"), platform::joinPath(box_.dir(), "outside.exe"));
  const std::string outside = platform::joinPath(box_.dir(), "outside.exe");
  for (const std::string& state :
       {"{\"x\":" + std::string(200000, '['), std::string(R"({"exe":"../outside.exe"})"),
        R"({"exe":)" + quote(outside) + "}"}) {
    box_.writeState(state);
    RunResult r = box_.run({"--no-update"});
    EXPECT_EQ(r.exitCode, 1) << state.substr(0, 40);
    EXPECT_EQ(r.out, std::string(kBanner) + kNotInstalled) << state.substr(0, 40);
  }
  EXPECT_TRUE(box_.gameRuns(1, std::chrono::seconds(1)).empty());
}

TEST_F(LauncherRun, NoLaunchStartsNothing) {
  install();
  RunResult r = box_.run({"--no-launch", "--no-update", "game-arg"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kBanner) + "Готово (--no-launch).\n");
  EXPECT_TRUE(box_.gameRuns(1, std::chrono::seconds(2)).empty());
}

TEST_F(LauncherRun, AGameThatCannotStartIsFatal) {
  // A directory at the exe's path exists but cannot be executed, so the run gets past the "not
  // installed" answer and fails at the start itself.
  ASSERT_TRUE(platform::makeDirs(box_.gameFile("dir.exe"), 0755));
  box_.writeState(R"({"exe":"dir.exe"})");
  RunResult r = box_.run({"--no-update"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.starts_with(std::string(kBanner) + "\nОшибка: не запустить игру: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\nНажми Enter, чтобы закрыть.")) << r.out;
}

TEST_F(LauncherRun, FindsItsGameFromAnyWorkingDirectoryAndClearsTheOldLauncher) {
  install("game.exe");
  std::string old = box_.launcherPath() + ".old";
  ASSERT_TRUE(platform::writeFile(old, "previous launcher", 0755));
  TempDir elsewhere;
  RunOptions options;
  options.workDir = elsewhere.path();
  RunResult r = box_.run({"--no-update"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  ASSERT_EQ(box_.gameRuns().size(), 1u);
  EXPECT_EQ(box_.gameRuns()[0].cwd, box_.gameDir());
  EXPECT_FALSE(platform::statPath(old).has_value());
}

TEST_F(LauncherRun, TheBannerIsUtf8WhenOutputIsNotAConsole) {
  RunResult r = box_.run({"--no-update"});
  // The banner's bytes are spelled out, so this check does not depend on how the compiler encodes
  // kBanner.
  const std::string bytes =
      "\xd0\x97\xd0\xb5\xd0\xbb\xd0\xb2\xd0\xb0\xd1\x80 \xe2\x80\x94 "
      "\xd0\xbb\xd0\xb0\xd1\x83\xd0\xbd\xd1\x87\xd0\xb5\xd1\x80 e2e\n\n";
  EXPECT_TRUE(r.out.starts_with(bytes));
}

}  // namespace
}  // namespace zelvar::test
