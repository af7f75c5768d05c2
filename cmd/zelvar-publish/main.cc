/*
 * Connects the publisher to the process: takes the command line, binds output, error text and
 * progress to the console, and returns publishMain's result as the exit code.
 */
#include <string>
#include <vector>

#include "cmd/zelvar-publish/publish.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"

namespace zelvar::publish {
// Written by CMake from the build's version text (CMakeLists.txt).
extern const char kToolVersion[];
}  // namespace zelvar::publish

int main(int argc, char** argv) {
  std::vector<std::string> args = zelvar::platform::commandLine(argc, argv);
  // publishMain takes its arguments without the program name, which stands first here.
  args.erase(args.begin());
  zelvar::publish::Streams streams;
  streams.out = [](std::string_view line) { zelvar::platform::writeOut(std::string(line) + "\n"); };
  streams.err = [](std::string_view line) { zelvar::platform::writeErr(std::string(line) + "\n"); };
  streams.progress = {zelvar::platform::writeErr, zelvar::platform::stderrIsTerminal()};
  streams.version = zelvar::publish::kToolVersion;
  return zelvar::publish::publishMain(args, streams);
}
