/*
 * Sets up a launcher in a temporary directory, runs it and collects what the fake game did. run()
 * and gameRuns() are linked by a log file: gameLogEnv() names it, run() puts that name in the
 * launcher's environment, and gameRuns() polls the file for one JSON object per line. Files are
 * placed through copyProgram() and writeGameFile(), which make the parent directories first.
 */
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sstream>
#include <thread>

#include "internal/dist/disk_names.h"
#include "tests/support/test_paths.h"

namespace zelvar::test {

std::string builtProgram(const std::string& name) {
  return platform::joinPath(kBuiltProgramsDir, name + kExecutableSuffix);
}

// A failed ASSERT_TRUE leaves only this function: the caller carries on, with the test already
// marked as failed.
void copyProgram(const std::string& from, const std::string& to) {
  std::string bytes = platform::readFile(from).value();
  ASSERT_TRUE(platform::makeDirs(platform::dirName(to), 0755));
  ASSERT_TRUE(platform::writeFile(to, bytes, 0755));
  ASSERT_TRUE(platform::makeExecutable(to));
}

// base_ is built from dir_ and launcherPath_ from base_, so the members must stay declared in that
// order.
Sandbox::Sandbox(const std::string& launcher, const std::string& below)
    : base_(below.empty() ? dir_.path() : dir_ / platform::fromSlash(below)),
      launcherPath_(platform::joinPath(base_, std::string("zelvar-launcher") + kExecutableSuffix)) {
  copyProgram(builtProgram(launcher), launcherPath_);
}

std::string Sandbox::gameFile(std::string_view rel) const {
  return platform::joinPath(gameDir(), platform::fromSlash(rel));
}

void Sandbox::installFakeGame(std::string_view rel) {
  copyProgram(builtProgram("fake-game"), gameFile(rel));
}

void Sandbox::writeGameFile(std::string_view rel, std::string_view content) {
  std::string path = gameFile(rel);
  ASSERT_TRUE(platform::makeDirs(platform::dirName(path), 0755));
  ASSERT_TRUE(platform::writeFile(path, content, 0644));
}

void Sandbox::writeState(std::string_view json) { writeGameFile(kStateFileName, json); }

std::pair<std::string, std::string> Sandbox::gameLogEnv() const {
  return {"ZELVAR_FAKE_GAME_LOG", platform::joinPath(base_, "game-runs.jsonl")};
}

RunResult Sandbox::run(std::vector<std::string> args, RunOptions options) const {
  options.setEnv.push_back(gameLogEnv());
  // Replaces any args the caller put in `options`; the launcher's path has to come first.
  options.args = {launcherPath_};
  options.args.insert(options.args.end(), args.begin(), args.end());
  Result<RunResult> r = runCaptured(options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : RunResult{};
}

// Nothing here clears the log, so runs from earlier launches count towards `atLeast`. Once `wait`
// is over it returns what it has, perhaps fewer, so callers must check the size.
std::vector<GameRun> Sandbox::gameRuns(size_t atLeast, std::chrono::seconds wait) const {
  std::string log = gameLogEnv().second;
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<GameRun> runs;
  for (;;) {
    // Each round reads the whole log again, so runs kept from the last round would appear twice.
    runs.clear();
    std::istringstream lines(platform::readFile(log).has_value() ? *platform::readFile(log) : "");
    for (std::string line; std::getline(lines, line);) {
      rapidjson::Document d;
      d.Parse(line.data(), line.size());
      // A line still being written may not parse yet; a later round can pick it up whole.
      if (d.HasParseError()) continue;
      GameRun run;
      run.exe = d["exe"].GetString();
      for (const auto& a : d["args"].GetArray()) {
        run.args.emplace_back(a.GetString(), a.GetStringLength());
      }
      run.cwd = d["cwd"].GetString();
      run.stdoutIsNull = d["stdoutIsNull"].GetBool();
      const auto& env = d["env"];
      if (env["ZELVAR_LAUNCHER_UPDATED"].IsString()) {
        run.launcherUpdated = env["ZELVAR_LAUNCHER_UPDATED"].GetString();
      }
      if (env["ZELVAR_E2E_MARK"].IsString()) run.mark = env["ZELVAR_E2E_MARK"].GetString();
      runs.push_back(std::move(run));
    }
    if (runs.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zelvar::test
