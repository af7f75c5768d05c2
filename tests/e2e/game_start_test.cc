// What the real launcher starts: the game executable that lies in the game
// directory, and nothing that a link there leads to. The game is started
// the same way after an update, after a failed one and with --no-update;
// these runs take the last, which needs no server.
#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/fs.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"
#include "tests/support/system.h"

namespace zelvar::test {
namespace {

constexpr char kBanner[] = "Зелвар — лаунчер e2e\n\n";
// The state JSON below spells this path out again, and the rows that swap its folder name "bin"
// directly, so all of them must change together.
constexpr char kExe[] = "bin/game.exe";

// Each row gets a fresh sandbox with a working game, plants its change there and runs the launcher
// once; `refusedAt` then picks which of the two sets of checks applies.
TEST(GameStart, OnlyWhatLiesInTheGameDirectory) {
  using Plant = std::function<Status(const Sandbox&, const TempDir& outside)>;
  const struct {
    const char* name;
    Plant plant;
    // The path the refusal names (or one below it); "" when the game starts.
    std::string refusedAt;
  } rows[] = {
      {"the installed game", [](const Sandbox&, const TempDir&) { return Status{}; }, ""},
      {"its folder is a link to a folder elsewhere that holds a program of that name",
       [](const Sandbox& box, const TempDir& outside) {
         // A real program waits behind the link, so a launcher that followed it would start a game
         // and fail the row, not merely miss a file.
         copyProgram(builtProgram("fake-game"), platform::joinPath(outside / "bin", "game.exe"));
         if (Status s = platform::removeTree(box.gameFile("bin")); !s) return s;
         return makeHostSymlink(outside / "bin", box.gameFile("bin"), true);
       },
       "bin"},
      {"the executable is a link to a program elsewhere",
       [](const Sandbox& box, const TempDir& outside) {
         copyProgram(builtProgram("fake-game"), outside / "other.exe");
         if (Status s = platform::removeFile(box.gameFile(kExe)); !s) return s;
         return makeHostSymlink(outside / "other.exe", box.gameFile(kExe), false);
       },
       kExe},
      {"its folder is a link to another folder of the game",
       [](const Sandbox& box, const TempDir&) {
         // The target lies inside the game directory, yet the start must still be refused: being a
         // link is what counts, not where it leads.
         copyProgram(builtProgram("fake-game"), box.gameFile("real/game.exe"));
         if (Status s = platform::removeTree(box.gameFile("bin")); !s) return s;
         return makeHostSymlink(box.gameFile("real"), box.gameFile("bin"), true);
       },
       "bin"},
  };
  // A space, an empty argument and Cyrillic letters are what quoting or re-encoding would damage.
  // The game must get exactly these four, without the launcher's own --no-update.
  const std::vector<std::string> gameArgs = {"-windowed", "two words", "", "Кириллица"};
  std::vector<std::string> args = {"--no-update"};
  args.insert(args.end(), gameArgs.begin(), gameArgs.end());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    TempDir outside;
    box.installFakeGame(kExe);
    box.writeState(R"({"version":"1.0","exe":"bin/game.exe","files":{}})");
    // A host that cannot make the link skips only this row; the first row plants nothing and so
    // runs everywhere.
    if (Status s = row.plant(box, outside); !s) {
      std::cout << "skipped \"" << row.name << "\": " << s.error().message() << "\n";
      continue;
    }
    RunOptions o;
    // Started from elsewhere, so the check of `cwd` below cannot pass just because the game
    // inherited the launcher's folder.
    o.workDir = outside.path();
    RunResult r = box.run(args, o);
    if (row.refusedAt.empty()) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, std::string(kBanner) + "Игра запущена.\n");
      std::vector<GameRun> runs = box.gameRuns();
      // Stops the whole test, later rows included, since `runs[0]` must exist for the checks that
      // follow.
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].exe, box.gameFile(kExe));
      EXPECT_EQ(runs[0].args, gameArgs);
      EXPECT_EQ(runs[0].cwd, box.gameDir());
      EXPECT_TRUE(runs[0].stdoutIsNull);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    const std::string refusal = std::string(kBanner) + "\nОшибка: не запустить игру: ";
    EXPECT_TRUE(r.out.starts_with(refusal)) << r.out;
    // The search begins after the fixed text, so the path has to stand in the reason itself.
    EXPECT_NE(r.out.find(box.gameFile(row.refusedAt), refusal.size()), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\nНажми Enter, чтобы закрыть.")) << r.out;
    EXPECT_TRUE(box.gameRuns(1, std::chrono::seconds(1)).empty());
  }
}

}  // namespace
}  // namespace zelvar::test
