// Runs a program the way a player's shell would, for end-to-end tests:
// standard output captured, standard input fed from a string and then
// closed (or left open), the environment changed as asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace zelvar::test {

struct RunOptions {
  std::vector<std::string> args;  // program first
  std::string workDir;            // empty: the test's own
  std::vector<std::pair<std::string, std::string>> setEnv;
  std::vector<std::string> unsetEnv;
  std::string input;  // written to standard input, which is then closed
  // Standard input is closed only once the program has ended: a player who
  // leaves its prompt waiting.
  bool inputStaysOpen = false;
  std::chrono::seconds timeout{120};  // the child is killed after this
  // Kills the program, and every process it started in the meantime, this
  // long after its start, as a power loss would (the process group on
  // POSIX, a job object on Windows). Games started detached escape on POSIX.
  std::optional<std::chrono::milliseconds> killAfter;
};

struct RunResult {
  int exitCode = -1;
  std::string out;      // standard output and standard error, in order
  bool killed = false;  // by killAfter
  // The most memory the program (not its children) held at once, as far as
  // it was seen: its peak resident set or working set, in bytes; 0 where the
  // OS does not tell.
  int64_t peakMemoryBytes = 0;
};

Result<RunResult> runCaptured(const RunOptions& options);

}  // namespace zelvar::test
