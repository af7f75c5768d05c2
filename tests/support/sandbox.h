// A launcher installed in a fresh directory for one end-to-end test:
// the launcher executable, its "game" directory beside it, and the means to
// run it and read what the fake game recorded.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/run_captured.h"
#include "tests/support/temp_dir.h"

namespace zelvar::test {

// The path of an executable built for the tests ("e2e-launcher", "fake-game").
std::string builtProgram(const std::string& name);

// What one run of the fake game recorded.
struct GameRun {
  std::string exe;
  std::vector<std::string> args;
  std::string cwd;
  bool stdoutIsNull = false;
  std::optional<std::string> launcherUpdated;  // ZELVAR_LAUNCHER_UPDATED
  std::optional<std::string> mark;             // ZELVAR_E2E_MARK
};

class Sandbox {
 public:
  // Installs a copy of the built program `launcher` as zelvar-launcher, in
  // the folder `below` ("/"-separated, made) of a new temporary directory.
  explicit Sandbox(const std::string& launcher = "e2e-launcher", const std::string& below = "");

  // The launcher's directory.
  std::string dir() const { return base_; }
  std::string launcherPath() const { return launcherPath_; }
  std::string gameDir() const { return platform::joinPath(base_, "game"); }
  std::string gameFile(std::string_view rel) const;

  // Copies the fake game to `rel` inside the game directory.
  void installFakeGame(std::string_view rel);
  void writeGameFile(std::string_view rel, std::string_view content);
  void writeState(std::string_view json);

  // Runs the launcher with `args` after its own path, with the environment
  // that tells the fake game where to record its runs.
  RunResult run(std::vector<std::string> args, RunOptions options = {}) const;

  // That environment entry, for starting the fake game some other way.
  std::pair<std::string, std::string> gameLogEnv() const;

  // The runs the fake game recorded, waiting up to `wait` for at least
  // `atLeast` of them.
  std::vector<GameRun> gameRuns(size_t atLeast = 1,
                                std::chrono::seconds wait = std::chrono::seconds(20)) const;

 private:
  TempDir dir_;
  std::string base_;
  std::string launcherPath_;
};

// Copies a file and makes it executable.
void copyProgram(const std::string& from, const std::string& to);

}  // namespace zelvar::test
